#include "base/panic.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/check.hpp"

namespace base {
namespace {

// Past this many panics nested on one thread (hooks that keep panicking),
// the default line is printed and the process ends without a hook.
constexpr int kMaxNesting = 4;

struct Hooks {
  std::mutex mutex;
  std::shared_ptr<const PanicHook> hook;  // guarded by mutex; null: the default
  std::once_flag terminate_once;
};

// Never destroyed: a panic may come while static objects are torn down.
Hooks& hooks() {
  static Hooks* const h = new Hooks;
  return *h;
}

thread_local int t_nesting = 0;

void print_line(const PanicInfo& info) {
  const auto& text = info.message;
  if (info.location != nullptr)
    std::fprintf(stderr, "%s:%u: %.*s\n", info.location->file_name(), static_cast<unsigned>(info.location->line()),
                 static_cast<int>(text.size()), text.data());
  else
    std::fprintf(stderr, "uncaught exception: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

[[noreturn]] void run_hook(const PanicInfo& info) noexcept {
  if (++t_nesting > kMaxNesting) {
    print_line(info);
    std::abort();
  }
  std::shared_ptr<const PanicHook> hook;
  {
    std::lock_guard lock(hooks().mutex);
    hook = hooks().hook;
  }
  try {
    if (hook && *hook)
      (*hook)(info);
    else
      default_panic_hook(info);
  } catch (...) {
    // A hook that throws has done what it could; the process still ends.
  }
  std::abort();
}

[[noreturn]] void on_terminate() noexcept {
  std::string message;
  try {
    if (const auto current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        message = e.what();
      } catch (...) {
        message = kNotAnException;
      }
    } else {
      message = kNoException;
    }
  } catch (...) {
    message.clear();  // no memory for the text: the hook still runs
  }
  run_hook(PanicInfo{message, nullptr, __builtin_return_address(0)});
}

}  // namespace

void default_panic_hook(const PanicInfo& info) { print_line(info); }

void set_panic_hook(PanicHook hook) {
  auto& h = hooks();
  std::call_once(h.terminate_once, [] { std::set_terminate(on_terminate); });
  auto shared = hook ? std::make_shared<const PanicHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(h.mutex);
  h.hook = std::move(shared);
}

PanicHook take_panic_hook() {
  std::shared_ptr<const PanicHook> taken;
  {
    std::lock_guard lock(hooks().mutex);
    taken.swap(hooks().hook);
  }
  if (taken && *taken) return *taken;
  return default_panic_hook;
}

void panic(std::string_view message, const base::SourceLocation& location) noexcept {
  run_hook(PanicInfo{message, &location, __builtin_return_address(0)});
}

namespace detail {

void check_failed(std::string_view cond, std::string_view msg, const base::SourceLocation& location) noexcept {
  std::string message;
  try {
    message.append("check failed: ").append(cond).append(": ").append(msg);
  } catch (...) {
    message.clear();
  }
  run_hook(PanicInfo{message.empty() ? msg : std::string_view(message), &location, __builtin_return_address(0)});
}

}  // namespace detail
}  // namespace base
