#include "base/stack.hpp"

#include <execinfo.h>

namespace base {

std::size_t capture_stack(std::span<std::uintptr_t> out) {
  constexpr int kMax = 256;
  void* frames[kMax];
  const int got = backtrace(frames, kMax);
  if (got <= 0) return 0;
  // The capture starts at the caller's frame. How many frames of our own
  // precede it depends on the build (a sanitizer's runtime wraps backtrace),
  // so look for where this function returns to.
  const void* const caller = __builtin_return_address(0);
  int first = 0;
  for (int i = 0; i < got; ++i) {
    if (frames[i] == caller) {
      first = i;
      break;
    }
  }
  std::size_t n = 0;
  for (int i = first; i < got && n < out.size(); ++i) out[n++] = reinterpret_cast<std::uintptr_t>(frames[i]);
  return n;
}

void warm_stack_capture() {
  void* frames[4];
  backtrace(frames, 4);
}

}  // namespace base
