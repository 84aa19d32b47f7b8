#include "desktop/pool.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "desktop/testing/wakeups.hpp"

namespace desktop::pool {
namespace {

// The test's main thread: what the pool posts waits here until run.
struct MainQueue {
  std::mutex mutex;
  std::condition_variable posted;
  std::deque<std::function<void()>> work;

  void post(std::function<void()> w) {
    std::lock_guard lock(mutex);
    work.push_back(std::move(w));
    posted.notify_all();
  }
  // Runs posted work until `count` items ran.
  void run(std::size_t count) {
    while (count > 0) {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(posted.wait_for(lock, std::chrono::seconds(20), [&] { return !work.empty(); }));
      auto w = std::move(work.front());
      work.pop_front();
      lock.unlock();
      w();
      --count;
    }
  }
};

TEST(PoolTest, WorkRunsOnThePoolAndAnswersOnTheMainThread) {
  MainQueue main;
  const auto main_id = std::this_thread::get_id();
  std::set<std::thread::id> workers;
  std::mutex workers_mutex;
  std::vector<int> answers;
  {
    Pool pool(3, [&](std::function<void()> w) { main.post(std::move(w)); });
    EXPECT_EQ(pool.threads(), 3u);
    for (int i = 0; i < 10; ++i) {
      pool.run<int>(
          [&, i] {
            std::lock_guard lock(workers_mutex);
            workers.insert(std::this_thread::get_id());
            return i * i;
          },
          [&](int answer) {
            EXPECT_EQ(std::this_thread::get_id(), main_id);
            answers.push_back(answer);
          });
    }
    main.run(10);
  }
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<int>{0, 1, 4, 9, 16, 25, 36, 49, 64, 81}));
  EXPECT_FALSE(workers.count(main_id));
}

TEST(PoolTest, AJobThatWaitsDoesNotHoldTheOthers) {
  MainQueue main;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::vector<std::string> answers;
  Pool pool(2, [&](std::function<void()> w) { main.post(std::move(w)); });
  pool.run<std::string>([released] { released.wait(); return std::string("slow"); },
                        [&](std::string a) { answers.push_back(a); });
  pool.run<std::string>([] { return std::string("quick"); }, [&](std::string a) { answers.push_back(a); });
  main.run(1);
  EXPECT_EQ(answers, std::vector<std::string>{"quick"});
  release.set_value();
  main.run(1);
  EXPECT_EQ(answers, (std::vector<std::string>{"quick", "slow"}));
}

TEST(PoolTest, StoppingWaitsForTheJobUnderWay) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  auto pool = std::make_unique<Pool>(1, [](std::function<void()>) {});
  pool->run<int>(
      [&] {
        entered.set_value();
        released.wait();
        finished = true;
        return 1;
      },
      [](int) {});
  entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { pool.reset(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  stopped.get();
  EXPECT_TRUE(finished);
}

// Idle, the pool's threads sleep until work or the stop comes: over a
// second the whole process wakes only a few times (the test's own sleep
// is one of them).
TEST(PoolTest, AnIdlePoolSleeps) {
  Pool pool(4, [](std::function<void()>) {});
  // Only the pool's threads: the test's own thread sleeps and reads /proc, and the
  // libraries' threads (JavaScriptCore's) keep their own time.
  auto woken = desktop::testing::woken_while_asleep("pool", 4, std::chrono::seconds(1));
  EXPECT_LT(woken.by_thread["pool"], 5u) << desktop::testing::describe(woken);
}

}  // namespace
}  // namespace desktop::pool
