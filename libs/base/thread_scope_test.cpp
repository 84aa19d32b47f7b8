// Threads that must end before their starter goes on.

#include "base/thread_scope.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ThreadScopeTest, FinishedThreadsAreReapedAndTheRestJoined) {
  base::ThreadScope scope;
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(scope.spawn("session", [&] { ++ran; }).ok());
  std::atomic<bool> release{false};
  ASSERT_TRUE(scope.spawn("session", [&] {
                     while (!release.load()) std::this_thread::sleep_for(1ms);
                   }).ok());
  for (int i = 0; i < 500 && scope.reap() > 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(scope.reap(), 1u);
  release.store(true);
  scope.join_all();
  EXPECT_EQ(scope.reap(), 0u);
  EXPECT_EQ(ran.load(), 200);
}

}  // namespace
}  // namespace base
