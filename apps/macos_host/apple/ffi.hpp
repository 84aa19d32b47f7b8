#pragma once
// What every piece of the Apple glue needs to talk to the frameworks from
// C++: owned references, typed message sends, strings, dictionaries, blocks
// made from C++ callables, one-shot completions waited for with a time
// limit, and the Mac's monotonic clock.
//
// Blocks and completions may be called on any thread the frameworks choose;
// Owned and the helpers below are used by one thread at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "macos_host/stream_error.hpp"
#include "macsim/block.hpp"
#include "macsim/core_foundation.hpp"
#include "macsim/dispatch.hpp"
#include "macsim/mach_time.hpp"
#include "macsim/objc.hpp"

namespace macos_host::apple::ffi {

// One reference to a CoreFoundation or Objective-C object, released when
// dropped.
template <class T>
class Owned {
 public:
  Owned() = default;
  // Takes over a reference the caller owns (a Create, Copy, new or alloc).
  static Owned adopt(T ref) {
    Owned o;
    o.ref_ = ref;
    return o;
  }
  // Takes a reference of its own to an object someone else owns.
  static Owned retain(T ref) {
    if (ref) CFRetain(ref);
    return adopt(ref);
  }
  Owned(Owned&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      reset();
      ref_ = std::exchange(other.ref_, nullptr);
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  T get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }
  // Another reference to the same object.
  Owned share() const { return retain(ref_); }
  void reset() {
    if (ref_) CFRelease(ref_);
    ref_ = nullptr;
  }

 private:
  T ref_ = nullptr;
};

using Object = Owned<id>;

inline id as_id(const void* ref) { return static_cast<id>(const_cast<void*>(ref)); }

// Sends a message with the method's own signature: R and the argument types
// must be exactly the method's.
template <class R = void, class... A>
R send(const void* receiver, const char* selector, A... args) {
  using Fn = R (*)(id, SEL, A...);
  return reinterpret_cast<Fn>(&objc_msgSend)(as_id(receiver), sel_registerName(selector), args...);
}

Owned<CFStringRef> string(std::string_view text);
// The UTF-8 text of a string (NSString or CFString); empty for nil.
std::string text(const void* string);

// An immutable dictionary of the given keys and values (both retained).
Owned<CFDictionaryRef> dictionary(std::initializer_list<std::pair<CFTypeRef, CFTypeRef>> pairs);

// An OSStatus as "OSStatus {code}" with the name VideoToolbox gives the
// codes it defines for encoders ("OSStatus -12902 (kVTParameterErr)").
std::string status_text(std::int32_t status);
// Success for status 0, else "{what} failed: {status text}".
base::Result<void, std::string> check(std::int32_t status, std::string_view what);

// A ScreenCaptureKit failure from an NSError: its localised description,
// domain and code.
stream_error::StreamFailure stream_failure(id error);

// ---- blocks ----

namespace detail {
template <class T>
constexpr char encoding() {
  if constexpr (std::is_same_v<T, id>) {
    return '@';
  } else if constexpr (std::is_same_v<T, BOOL>) {
    return 'c';
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return 'I';
  } else {
    static_assert(sizeof(T) == 0, "no encoding for this block argument");
  }
}
}  // namespace detail

// A heap block that calls `callable` with the arguments the framework
// passes, laid out as the block ABI wants; the framework copies it to keep
// it, and the callable lives until the last copy goes.
template <class... A>
class Block {
 public:
  explicit Block(std::function<void(A...)> callable) {
    Literal literal{&_NSConcreteStackBlock, kHasCopyDispose | kHasSignature, 0, &invoke, &kDescriptor,
                    std::move(callable)};
    heap_ = _Block_copy(&literal);
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() {
    if (heap_) _Block_release(heap_);
  }

  void* get() const { return heap_; }

 private:
  static constexpr int kHasCopyDispose = 1 << 25;
  static constexpr int kHasSignature = 1 << 30;

  struct Descriptor {
    unsigned long reserved;
    unsigned long size;
    void (*copy)(void* dst, const void* src);
    void (*dispose)(const void* block);
    const char* signature;
  };
  struct Literal {
    void* isa;
    int flags;
    int reserved;
    void (*invoke)(void*, A...);
    const Descriptor* descriptor;
    std::function<void(A...)> callable;
  };

  static void invoke(void* block, A... args) { static_cast<Literal*>(block)->callable(args...); }
  // The heap copy starts as the literal's bytes; its callable is then made
  // properly over them.
  static void copy(void* dst, const void* src) {
    new (&static_cast<Literal*>(dst)->callable) std::function<void(A...)>(static_cast<const Literal*>(src)->callable);
  }
  static void dispose(const void* block) {
    using Fn = std::function<void(A...)>;
    static_cast<Literal*>(const_cast<void*>(block))->callable.~Fn();
  }

  static constexpr char kSignature[] = {'v', '@', '?', detail::encoding<A>()..., '\0'};
  static constexpr Descriptor kDescriptor{0, sizeof(Literal), &copy, &dispose, kSignature};

  void* heap_ = nullptr;
};

// ---- completions ----

// One answer handed from a completion block to the thread that waits for
// it. The block holds the Sender; when it answers after the waiter gave up,
// or goes away without answering, the value is dropped (and what it holds
// released) and the waiter, if still waiting, is told at once.
template <class T>
class Completion {
  struct State {
    State() : signal(dispatch_semaphore_create(0)) {}
    ~State() { dispatch_release(signal); }
    std::mutex lock;
    std::optional<T> value;      // guarded by lock
    bool receiver_gone = false;  // guarded by lock
    dispatch_semaphore_t signal;
  };
  // Closes the channel when the last copy of the sender goes.
  struct SenderCore {
    explicit SenderCore(std::shared_ptr<State> s) : state(std::move(s)) {}
    ~SenderCore() { dispatch_semaphore_signal(state->signal); }
    std::shared_ptr<State> state;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : core_(std::make_shared<SenderCore>(std::move(state))) {}
    void send(T value) const {
      std::optional<T> dropped;
      {
        std::lock_guard lock(core_->state->lock);
        if (core_->state->receiver_gone || core_->state->value) {
          dropped.emplace(std::move(value));
        } else {
          core_->state->value.emplace(std::move(value));
        }
      }
      dispatch_semaphore_signal(core_->state->signal);
    }

   private:
    std::shared_ptr<SenderCore> core_;
  };

  Completion() : state_(std::make_shared<State>()) {}
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion() { give_up(); }

  Sender sender() const { return Sender(state_); }

  // The answer, or none when `limit` passed first or every sender went
  // away unanswered. Waits on the Mac's clock.
  std::optional<T> receive(std::chrono::nanoseconds limit) {
    dispatch_semaphore_wait(state_->signal, dispatch_time(DISPATCH_TIME_NOW, limit.count()));
    std::optional<T> out;
    std::lock_guard lock(state_->lock);
    out.swap(state_->value);
    state_->receiver_gone = true;
    return out;
  }

 private:
  void give_up() {
    std::optional<T> dropped;
    std::lock_guard lock(state_->lock);
    dropped.swap(state_->value);
    state_->receiver_gone = true;
  }
  std::shared_ptr<State> state_;
};

// One autorelease pool on the calling thread for the life of the object.
class AutoreleasePool {
 public:
  AutoreleasePool() : pool_(send<id>(send<id>(objc_getClass("NSAutoreleasePool"), "alloc"), "init")) {}
  ~AutoreleasePool() { send<void>(pool_, "drain"); }
  AutoreleasePool(const AutoreleasePool&) = delete;
  AutoreleasePool& operator=(const AutoreleasePool&) = delete;

 private:
  id pool_;
};

// ---- the Mac's clock ----

// Time since an arbitrary start, from mach_absolute_time.
std::chrono::nanoseconds now();
// Sleeps the calling thread on the same clock.
void sleep_for(std::chrono::nanoseconds duration);

}  // namespace macos_host::apple::ffi
