#include "base/thread.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <string>

namespace base {
namespace {

// Read by signal handlers: initial-exec, so reading it never goes through
// the dynamic loader (which may allocate or lock).
thread_local StackBounds t_stack __attribute__((tls_model("initial-exec")));

thread_local std::optional<std::string> t_name;

// The thread's alternate signal stack while it lives.
class SignalStack {
 public:
  SignalStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0) return;
    if ((current.ss_flags & SS_DISABLE) == 0 && current.ss_size >= kSignalStackBytes) return;
    void* memory = mmap(nullptr, kSignalStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t ours{};
    ours.ss_sp = memory;
    ours.ss_size = kSignalStackBytes;
    if (sigaltstack(&ours, nullptr) != 0) {
      munmap(memory, kSignalStackBytes);
      return;
    }
    memory_ = memory;
    replaced_ = current;
  }
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;
  ~SignalStack() {
    if (memory_ == nullptr) return;
    // Whoever set the replaced stack (a sanitizer's runtime, say) frees it
    // itself, so it is put back rather than left disabled.
    if ((replaced_.ss_flags & SS_DISABLE) == 0) {
      replaced_.ss_flags = 0;
      sigaltstack(&replaced_, nullptr);
    } else {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
    munmap(memory_, kSignalStackBytes);
  }

 private:
  void* memory_ = nullptr;
  stack_t replaced_{};
};

StackBounds read_bounds() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return {};
  void* low = nullptr;
  std::size_t size = 0;
  const bool got = pthread_attr_getstack(&attr, &low, &size) == 0;
  pthread_attr_destroy(&attr);
  if (!got || low == nullptr) return {};
  const auto start = reinterpret_cast<std::uintptr_t>(low);
  return {start, start + size};
}

// Linux keeps the first 15 bytes; step back over continuation bytes so a
// multi-byte character is not split.
void set_system_name(pthread_t thread, std::string_view name) {
  constexpr std::size_t kMax = 15;
  std::size_t n = name.size() < kMax ? name.size() : kMax;
  if (n < name.size())
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  const std::string cut(name.substr(0, n));
  pthread_setname_np(thread, cut.c_str());
}

}  // namespace

void set_thread_name(std::string_view name) {
  set_system_name(pthread_self(), name);
  t_name.emplace(name);
  prepare_thread();
}

std::thread start_named(std::string name, std::function<void()> body) {
  std::thread thread([name, body = std::move(body)] {
    set_thread_name(name);
    body();
  });
  set_system_name(thread.native_handle(), name);
  return thread;
}

std::optional<std::string> thread_name() { return t_name; }

void prepare_thread() {
  thread_local SignalStack signal_stack;
  if (t_stack.high == 0) t_stack = read_bounds();
}

StackBounds this_thread_stack() { return t_stack; }

}  // namespace base
