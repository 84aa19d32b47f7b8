#include "desktop/gui/notifier.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/testing/wakeups.hpp"

namespace desktop::gui {
namespace {

TEST(NotifierTest, AnIdleNotifierSleeps) {
  Notifier notifier("KIVORA", nullptr);
  // Only the notifier's thread: the test's own thread sleeps and reads /proc, and the
  // libraries' threads (JavaScriptCore's) keep their own time.
  auto woken = desktop::testing::woken_while_asleep("notify", 1, std::chrono::seconds(1));
  EXPECT_LT(woken.by_thread["notify"], 5u) << desktop::testing::describe(woken);
}

// While the server keeps the first one waiting, 40 more are asked: the
// oldest waiting ones give way, one line each, and the rest come in order,
// their texts cut.
TEST(NotifierTest, WaitingNotificationsAreBoundedAndCut) {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> shown;
  std::vector<std::string> lines;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  {
    Notifier notifier(
        "KIVORA",
        [&](std::string_view line) {
          std::lock_guard lock(mutex);
          lines.emplace_back(line);
        },
        [&, first = true](const std::string& title, const std::string& body) mutable
        -> base::Result<void, std::string> {
          if (first) {
            first = false;
            entered.set_value();
            released.wait();
          }
          std::lock_guard lock(mutex);
          shown.emplace_back(title, body);
          if (title == "refused 40") return base::Err{std::string("no server")};
          return base::ok;
        });
    notifier.show("first", "");
    entered.get_future().wait();
    for (int i = 1; i <= 40; ++i) notifier.show(i == 40 ? "refused 40" : fmt::format("n{}", i), "body");
    notifier.show(std::string(300, 't') + "\xff", std::string(800, 'b') + "\xc3\xa9" + std::string(400, 'c'));
    release.set_value();
  }  // the destructor shows what waits, then ends
  ASSERT_EQ(shown.size(), 1 + Notifier::kMaxWaiting);
  EXPECT_EQ(shown[0].first, "first");
  // 41 asked behind the first, 32 kept: n1..n9 gave way.
  EXPECT_EQ(shown[1].first, "n10");
  EXPECT_EQ(shown[30].first, "n39");
  EXPECT_EQ(shown[31].first, "refused 40");
  EXPECT_EQ(shown[32].first, std::string(200, 't'));
  EXPECT_EQ(shown[32].second, std::string(800, 'b') + "\xc3\xa9" + std::string(199, 'c'));
  std::vector<std::string> expected(9, "ui: cannot show a notification: 32 are waiting already; the oldest was dropped");
  expected.push_back("ui: cannot show a notification: no server");
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace desktop::gui
