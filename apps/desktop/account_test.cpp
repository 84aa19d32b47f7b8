#include "desktop/account.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host_app/testing/files.hpp"

namespace desktop::account {
namespace {

using nlohmann::json;

host_app::app::HostAppConfig engine_config() {
  return host_app::app::HostAppConfig::create(
      host_core::server::DiscoveryConfig{},
      host_app::testing::memory_security(host_core::pairing::HostLabel{"Studio Mac", 1},
                                         [] { return std::chrono::steady_clock::now(); }));
}

struct Sent {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  Emit emit() {
    return [this](std::string_view event, std::string text) {
      std::lock_guard lock(mutex);
      events.emplace_back(event, std::move(text));
    };
  }
};

TEST(DesktopAccountTest, ThisBuildsSlotStaysEmpty) {
  auto account = DesktopAccount::for_this_build([](std::string_view) { return std::optional<std::string>("1"); });
  EXPECT_EQ(account->service(), nullptr);
  EXPECT_EQ(account->view_json(), std::nullopt);
  EXPECT_EQ(account->fake_link(), nullptr);
}

TEST(DesktopAccountTest, PagesAreCutToFiveHundredCharacters) {
  std::string title;
  for (int i = 0; i < 600; ++i) title += "\xC3\xA9";
  const auto p = pages(title, "done", std::string(499, 'r'));
  EXPECT_EQ(p.title.size(), 1000u);
  EXPECT_EQ(p.done, "done");
  EXPECT_EQ(p.refused.size(), 499u);
}

TEST(DesktopAccountTest, TheAdjustmentStartsOneServiceOnTheFakeBackend) {
  auto fake = std::make_shared<::account::fake::FakeLinkFunction>(std::chrono::minutes(10));
  auto account = std::make_shared<DesktopAccount>(std::nullopt, fake);
  Sent sent;
  std::vector<std::string> log;
  auto adjust = account->engine_adjustment(std::make_shared<::account::state::MemoryStorage>(),
                                           [&](std::string_view line) { log.emplace_back(line); }, sent.emit());
  auto config = engine_config();
  adjust(config);
  ASSERT_NE(account->service(), nullptr);
  const auto view = account->view_json();
  ASSERT_TRUE(view);
  EXPECT_EQ(json::parse(*view)["backend"], "fake");
  {
    std::lock_guard lock(sent.mutex);
    ASSERT_EQ(sent.events.size(), 1u);
    EXPECT_EQ(sent.events[0], (std::pair<std::string, std::string>{"sw-account", *view}));
  }
  // Once filled, the slot keeps its service: no second one, no event.
  auto* first = account->service();
  account->engine_adjustment(std::make_shared<::account::state::MemoryStorage>(), nullptr, sent.emit())(config);
  EXPECT_EQ(account->service(), first);
  std::lock_guard lock(sent.mutex);
  EXPECT_EQ(sent.events.size(), 1u);
}

TEST(DesktopAccountTest, WithoutTheFakeTheBackendIsNotConfigured) {
  auto account = std::make_shared<DesktopAccount>(std::nullopt, nullptr);
  Sent sent;
  auto config = engine_config();
  account->engine_adjustment(std::make_shared<::account::state::MemoryStorage>(), nullptr, sent.emit())(config);
  ASSERT_NE(account->service(), nullptr);
  EXPECT_EQ(json::parse(*account->view_json())["backend"], "notConfigured");
  EXPECT_EQ(Backends::not_configured().auth->kind(), ::account::backend::BackendKind::NotConfigured);
}

}  // namespace
}  // namespace desktop::account
