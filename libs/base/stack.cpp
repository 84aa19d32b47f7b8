#include "base/stack.hpp"

#include <execinfo.h>

#include <optional>

namespace base {

std::size_t capture_stack(std::span<std::uintptr_t> out, const void* from) {
  constexpr int kMax = 256;
  void* frames[kMax];
  const int got = backtrace(frames, kMax);
  if (got <= 0) return 0;
  // How many frames of our own precede the caller's depends on the build (a
  // sanitizer's runtime wraps backtrace), so look for the return address
  // asked for, or else for where this function returns to.
  const auto find = [&](const void* address) -> std::optional<int> {
    for (int i = 0; i < got; ++i) {
      if (frames[i] == address) return i;
    }
    return std::nullopt;
  };
  std::optional<int> start = from != nullptr ? find(from) : std::nullopt;
  if (!start) start = find(__builtin_return_address(0));
  const int first = start.value_or(0);
  std::size_t n = 0;
  for (int i = first; i < got && n < out.size(); ++i) out[n++] = reinterpret_cast<std::uintptr_t>(frames[i]);
  return n;
}

void warm_stack_capture() {
  void* frames[4];
  backtrace(frames, 4);
}

}  // namespace base
