#pragma once
// Broken invariants of our own code are bugs: stop with a clear message,
// through the panic hook (base/panic.hpp). Never use these for anything a
// peer, a file or a user can cause.

#include "base/source_location.hpp"
#include <string_view>

#include "base/panic.hpp"

namespace base::detail {
// "check failed: COND: MESSAGE" to the panic hook.
[[noreturn]] __attribute__((noinline)) void check_failed(std::string_view cond, std::string_view msg,
                                                       const base::SourceLocation& location) noexcept;
}  // namespace base::detail

#define SW_CHECK(cond, msg) \
  ((cond) ? (void)0 : ::base::detail::check_failed(#cond, msg, ::base::SourceLocation::current()))
