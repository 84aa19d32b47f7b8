#pragma once
// Broken invariants of our own code are bugs: stop with a clear message.
// Never use these for anything a peer, a file or a user can cause.

#include <cstdio>
#include <cstdlib>

namespace base::detail {
[[noreturn]] inline void check_failed(const char* file, int line, const char* cond,
                                      const char* msg) {
  std::fprintf(stderr, "%s:%d: check failed: %s: %s\n", file, line, cond, msg);
  std::abort();
}
}  // namespace base::detail

#define SW_CHECK(cond, msg) \
  ((cond) ? (void)0 : ::base::detail::check_failed(__FILE__, __LINE__, #cond, msg))
