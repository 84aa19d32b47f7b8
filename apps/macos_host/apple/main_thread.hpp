#pragma once
// Work that must run on the main thread. on_main runs it in place when the
// caller is the main thread, else sends it to the main queue and waits (the
// main thread's run loop must be turning). An exception thrown by the work
// is caught on the main thread and handed back as a Panic: it never unwinds
// across the queue.

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.hpp"
#include "macos_host/apple/ffi.hpp"

namespace macos_host::apple::main_thread {

struct Panic {
  std::optional<std::string> message;  // none when the exception carried no text
};

template <class F>
auto on_main(F&& work) -> base::Result<std::invoke_result_t<F&>, Panic> {
  using R = std::invoke_result_t<F&>;
  struct Context {
    std::remove_reference_t<F>* work;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> out;
    std::optional<Panic> panic;
  } context{&work, std::nullopt, std::nullopt};
  auto run = [](void* p) {
    auto* c = static_cast<Context*>(p);
    try {
      if constexpr (std::is_void_v<R>) {
        (*c->work)();
        c->out.emplace(true);
      } else {
        c->out.emplace((*c->work)());
      }
    } catch (const std::exception& e) {
      c->panic = Panic{std::string(e.what())};
    } catch (...) {
      c->panic = Panic{};
    }
  };
  if (pthread_main_np() == 1) {
    run(&context);
  } else {
    dispatch_sync_f(dispatch_get_main_queue(), &context, run);
  }
  if (context.panic) return base::Err{std::move(*context.panic)};
  if constexpr (std::is_void_v<R>) {
    return base::ok;
  } else {
    return std::move(*context.out);
  }
}

// An object whose last release must happen on the main thread.
class MainThreadObject {
 public:
  MainThreadObject() = default;
  explicit MainThreadObject(ffi::Object object) : object_(std::move(object)) {}
  MainThreadObject(MainThreadObject&&) noexcept = default;
  MainThreadObject& operator=(MainThreadObject&& other) noexcept {
    if (this != &other) {
      (void)release();
      object_ = std::move(other.object_);
    }
    return *this;
  }
  ~MainThreadObject() { (void)release(); }

  id get() const { return object_.get(); }
  explicit operator bool() const { return static_cast<bool>(object_); }

  // Releases it on the main thread (in place when already there).
  base::Result<void, Panic> release() {
    if (!object_) return base::ok;
    ffi::Object taken = std::move(object_);
    return on_main([&] { taken.reset(); });
  }

 private:
  ffi::Object object_;
};

}  // namespace macos_host::apple::main_thread
