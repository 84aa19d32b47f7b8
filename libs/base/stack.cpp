#include "base/stack.hpp"

#include <execinfo.h>

#include <algorithm>

namespace base {

std::size_t capture_stack(std::span<std::uintptr_t> out, const void* from) {
  constexpr int kMax = 256;
  void* frames[kMax];
  const int got = backtrace(frames, kMax);
  if (got <= 0) return 0;
  // How many frames of our own precede the caller's depends on the build (a
  // sanitizer's runtime wraps backtrace), so look for the return address
  // asked for, or else for where this function returns to.
  void** const end = frames + got;
  void** first = from != nullptr ? std::find(frames, end, from) : end;
  if (first == end) first = std::find(frames, end, __builtin_return_address(0));
  if (first == end) first = frames;
  std::size_t n = 0;
  for (; first != end && n < out.size(); ++first) out[n++] = reinterpret_cast<std::uintptr_t>(*first);
  return n;
}

void warm_stack_capture() {
  void* frames[4];
  backtrace(frames, 4);
}

}  // namespace base
