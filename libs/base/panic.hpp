#pragma once
// Errors our own code turns fatal: a broken invariant (SW_CHECK), an error
// that leaves no way on (`panic`), an exception nobody caught. Each runs the
// process-wide panic hook on the failing thread, then ends the process with
// std::abort(). The default hook prints one line to standard error; crash
// reporting replaces it with one that reports and then calls the hook it
// took. A plain `assert` is none of these: it stays a native crash.
//
// Uncaught exceptions reach the hook through std::set_terminate once a hook
// has been set. libstdc++ calls the terminate handler before it unwinds, so
// a stack captured in the hook still shows the throw site.
//
// The hook may run on any thread, on several at once; `set_panic_hook` and
// `take_panic_hook` may be called from any thread. The hook is copied out
// under a lock and run without it, so a hook may panic (the nested panic
// runs the hook again; past a few levels the default line is printed and
// the process ends).

#include <functional>
#include "base/source_location.hpp"
#include <string_view>

namespace base {

struct PanicInfo {
  std::string_view message;
  // Where the panic was raised; null for an uncaught exception.
  const base::SourceLocation* location = nullptr;
  // Where the failing call (`panic`, a failed SW_CHECK) returns to in its
  // caller, the first frame a report of it shows, so that the frames of the
  // hook and its callers are left out; for an uncaught exception, where the
  // terminate handler returns to in the C++ runtime.
  const void* return_address = nullptr;
};

using PanicHook = std::function<void(const PanicInfo& info)>;

// Prints "FILE:LINE: MESSAGE", or "uncaught exception: MESSAGE" without a
// location, and a line feed to standard error.
void default_panic_hook(const PanicInfo& info);

// Installs `hook` (an empty one means the default) and routes uncaught
// exceptions to the hooks from now on.
void set_panic_hook(PanicHook hook);
// The hook in place, which is replaced by the default.
PanicHook take_panic_hook();

// Runs the hook with the message and where it was raised, then aborts.
[[noreturn]] __attribute__((noinline)) void panic(std::string_view message,
                        const base::SourceLocation& location = base::SourceLocation::current()) noexcept;

// The message an uncaught exception gives: what() of a std::exception, else
// a placeholder.
inline constexpr std::string_view kNotAnException = "an exception of a type that is not std::exception";
inline constexpr std::string_view kNoException = "terminate called without an active exception";

}  // namespace base
