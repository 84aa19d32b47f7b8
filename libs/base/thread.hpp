#pragma once
// Thread names, and what the crash handler needs to know of each thread.
//
// `set_thread_name` names the calling thread for the system (Linux keeps the
// first 15 bytes, cut at a character boundary so the name stays valid UTF-8)
// and keeps the full name for `thread_name`. It also prepares the thread for
// crash handling (`prepare_thread`).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace base {

// The size of the alternate signal stack each prepared thread gets.
inline constexpr std::size_t kSignalStackBytes = 64 * 1024;

void set_thread_name(std::string_view name);

// Starts `body` on a thread named `name`. The system name is given from the
// starting thread too, so it is there once this returns, before the thread
// runs; the thread calls `set_thread_name` itself for the rest. Throws
// std::system_error as std::thread does.
std::thread start_named(std::string name, std::function<void()> body);

// The name the calling thread was given with `set_thread_name`, in full;
// none for a thread never named so.
std::optional<std::string> thread_name();

// The calling thread's stack: [low, high), low its lowest address. Zero for a
// thread that was never prepared.
struct StackBounds {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;

  bool contains(std::uintptr_t address, std::size_t bytes) const {
    return address >= low && high >= bytes && address <= high - bytes;
  }
};

// Once per thread: records the thread's stack bounds and gives it an
// alternate signal stack of kSignalStackBytes (kept when it already has one
// at least as large), so a handler runs even when the stack overflowed. The
// stack is freed, and the one it replaced put back, when the thread ends.
void prepare_thread();

// The bounds `prepare_thread` recorded. Safe in a signal handler: a plain
// read of an initial-exec thread-local.
StackBounds this_thread_stack();

}  // namespace base
