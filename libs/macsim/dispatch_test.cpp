#include <poll.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "macsim/control.hpp"
#include "macsim/dispatch.hpp"
#include "macsim/mach_time.hpp"
#include "macsim/objc.hpp"
#include "macsim/testing/main_thread.hpp"

namespace macsim {
namespace {

using namespace std::chrono_literals;

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { control().reset(); }
  void TearDown() override { EXPECT_EQ(testing::leftovers(), ""); }
};

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST_F(DispatchTest, ASerialQueueRunsInOrderOnItsOwnThread) {
  dispatch_queue_t q = dispatch_queue_create("com.example.serial", DISPATCH_QUEUE_SERIAL);
  EXPECT_STREQ(dispatch_queue_get_label(q), "com.example.serial");
  struct Log {
    std::vector<int> order;
    std::thread::id ran_on;
  } log;
  for (int i = 0; i < 3; ++i) {
    dispatch_async_f(q, &log, [](void* p) { static_cast<Log*>(p)->order.push_back(static_cast<int>(static_cast<Log*>(p)->order.size())); });
  }
  dispatch_sync_f(q, &log, [](void* p) {
    static_cast<Log*>(p)->ran_on = std::this_thread::get_id();
    EXPECT_EQ(pthread_main_np(), 0);
  });
  EXPECT_EQ(log.order, (std::vector<int>{0, 1, 2}));
  EXPECT_NE(log.ran_on, std::this_thread::get_id());
  dispatch_release(q);
}

// The last release of a queue may come from its own work.
TEST_F(DispatchTest, AQueueMayBeReleasedByItsOwnWork) {
  dispatch_queue_t q = dispatch_queue_create("com.example.self-release", DISPATCH_QUEUE_SERIAL);
  dispatch_semaphore_t done = dispatch_semaphore_create(0);
  struct Context {
    dispatch_queue_t queue;
    dispatch_semaphore_t done;
  } context{q, done};
  dispatch_async_f(q, &context, [](void* p) {
    auto* c = static_cast<Context*>(p);
    dispatch_release(c->queue);
    dispatch_semaphore_signal(c->done);
  });
  ASSERT_EQ(dispatch_semaphore_wait(done, dispatch_time(DISPATCH_TIME_NOW, 10 * NSEC_PER_SEC)), 0);
  EXPECT_EQ(live_objects().count("OS_dispatch_queue"), 0u);
  dispatch_release(done);
}

// The main queue runs only when the main thread pumps it; its descriptor
// says when there is work.
TEST_F(DispatchTest, TheMainQueueWaitsForItsPump) {
  std::atomic<int> ran{0};
  std::atomic<bool> is_main{false};
  std::thread main_thread([&] {
    become_main_thread();
    EXPECT_EQ(pthread_main_np(), 1);
    EXPECT_FALSE(readable(main_queue_fd()));
    // Work queued from elsewhere: the descriptor turns readable, nothing runs.
    std::thread other([&] {
      dispatch_async_f(dispatch_get_main_queue(), &ran, [](void* p) { ++*static_cast<std::atomic<int>*>(p); });
    });
    other.join();
    EXPECT_TRUE(readable(main_queue_fd()));
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(pump_main_queue(0ms), 1u);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_FALSE(readable(main_queue_fd()));
    // A synchronous call from another thread waits for the next pump.
    std::thread caller([&] {
      dispatch_sync_f(dispatch_get_main_queue(), &is_main,
                      [](void* p) { static_cast<std::atomic<bool>*>(p)->store(pthread_main_np() == 1); });
    });
    while (!is_main.load()) pump_main_queue(20ms);
    caller.join();
  });
  main_thread.join();
  EXPECT_TRUE(is_main.load());
  EXPECT_EQ(pthread_main_np(), 0);
}

TEST_F(DispatchTest, SynchronousCallsThatWouldDeadlockStopTheProgram) {
  EXPECT_DEATH(
      {
        become_main_thread();
        dispatch_sync_f(dispatch_get_main_queue(), nullptr, [](void*) {});
      },
      "to the main queue from the main thread deadlocks");
  EXPECT_DEATH(pump_main_queue(0ms), "pump_main_queue called off the main thread");
}

// Waits run on the Mac's clock, which a test may speed up.
TEST_F(DispatchTest, SemaphoresAndSleepsFollowTheScaledClock) {
  control().change([](Control& c) { c.time_scale = 1000; });
  dispatch_semaphore_t s = dispatch_semaphore_create(0);
  const auto real_start = std::chrono::steady_clock::now();
  const std::uint64_t start = mach_absolute_time();
  EXPECT_NE(dispatch_semaphore_wait(s, dispatch_time(DISPATCH_TIME_NOW, 10 * NSEC_PER_SEC)), 0);
  EXPECT_GE(mach_absolute_time() - start, 10 * NSEC_PER_SEC);
  mach_wait_until(mach_absolute_time() + 5 * NSEC_PER_SEC);
  EXPECT_GE(mach_absolute_time() - start, 15 * NSEC_PER_SEC);
  // 15 s of the Mac's clock, far less of the test's.
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 10s);
  dispatch_semaphore_signal(s);
  EXPECT_EQ(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);
  dispatch_release(s);
}

}  // namespace
}  // namespace macsim
