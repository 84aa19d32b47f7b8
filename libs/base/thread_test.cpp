// Thread names and the crash handler's view of a thread.

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/stack.hpp"
#include "base/thread.hpp"

namespace base {
namespace {

// Runs `body` on a new thread and waits for it.
template <class F>
void on_new_thread(F body) {
  std::thread(body).join();
}

std::string system_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(ThreadName, TheSystemGetsAPrefixAndTheFullNameIsKept) {
  struct Case {
    const char* name;
    std::string given;
    std::string system;
  };
  const Case cases[] = {
      {"short", "engine", "engine"},
      {"exactly 15 bytes", "abcdefghijklmno", "abcdefghijklmno"},
      {"cut at 15 bytes", "crash-reports-worker", "crash-reports-w"},
      // "é" takes bytes 15 and 16: the cut goes before it.
      {"never inside a character", "abcdefghijklmn\xC3\xA9z", "abcdefghijklmn"},
  };
  for (const auto& c : cases) {
    on_new_thread([&] {
      EXPECT_FALSE(thread_name().has_value()) << c.name;
      set_thread_name(c.given);
      EXPECT_EQ(system_name(), c.system) << c.name;
      EXPECT_EQ(thread_name(), c.given) << c.name;
    });
  }
}

TEST(ThreadName, AStartedThreadHasItsSystemNameBeforeItRuns) {
  // Whoever lists the threads once the start returned finds the name, even
  // while the thread itself has not run a line yet.
  std::promise<void> go;
  std::thread thread = start_named("abcdefghijklmn\xC3\xA9z", [run = go.get_future().share()] { run.wait(); });
  char name[32] = {};
  pthread_getname_np(thread.native_handle(), name, sizeof name);
  EXPECT_STREQ(name, "abcdefghijklmn");
  go.set_value();
  thread.join();
}

TEST(ThreadName, APreparedThreadKnowsItsStackAndHasASignalStack) {
  on_new_thread([] {
    EXPECT_EQ(this_thread_stack().high, 0u);  // not prepared yet
    set_thread_name("prepared");
    const StackBounds bounds = this_thread_stack();
    int local = 0;
    const auto here = reinterpret_cast<std::uintptr_t>(&local);
    EXPECT_TRUE(bounds.contains(here, sizeof local));
    EXPECT_FALSE(bounds.contains(bounds.high - 4, 8));  // runs past the top
    EXPECT_FALSE(bounds.contains(bounds.low - 8, 8));

    stack_t stack{};
    ASSERT_EQ(sigaltstack(nullptr, &stack), 0);
    EXPECT_EQ(stack.ss_flags & SS_DISABLE, 0);
    EXPECT_GE(stack.ss_size, kSignalStackBytes);
    // Naming the thread again keeps what it has.
    set_thread_name("renamed");
    stack_t again{};
    ASSERT_EQ(sigaltstack(nullptr, &again), 0);
    EXPECT_EQ(again.ss_sp, stack.ss_sp);
    EXPECT_EQ(this_thread_stack().low, bounds.low);
  });
}

TEST(ThreadName, ALargerSignalStackAlreadyThereIsKept) {
  on_new_thread([] {
    std::vector<char> memory(4 * kSignalStackBytes);
    stack_t own{};
    own.ss_sp = memory.data();
    own.ss_size = memory.size();
    stack_t before{};  // a sanitizer's runtime may have given the thread one
    ASSERT_EQ(sigaltstack(&own, &before), 0);
    prepare_thread();
    stack_t now{};
    ASSERT_EQ(sigaltstack(nullptr, &now), 0);
    EXPECT_EQ(now.ss_sp, memory.data());
    if ((before.ss_flags & SS_DISABLE) == 0) {
      before.ss_flags = 0;
      sigaltstack(&before, nullptr);
    } else {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
  });
}

// capture_here calls the capture: the first address lies in it, the second
// is where it returns to.
[[gnu::noinline]] std::size_t capture_here(std::span<std::uintptr_t> out, std::uintptr_t* caller) {
  *caller = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::size_t n = capture_stack(out);
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return n;
}

TEST(Stack, CapturesReturnAddressesFromTheCaller) {
  warm_stack_capture();
  std::uintptr_t frames[64] = {};
  std::uintptr_t caller = 0;
  const std::size_t n = capture_here(frames, &caller);
  ASSERT_GE(n, 2u);
  EXPECT_EQ(frames[1], caller);

  std::uintptr_t two[2] = {};
  EXPECT_EQ(capture_here(two, &caller), 2u);  // never more than the room given
}

}  // namespace
}  // namespace base
