#pragma once
// The whole application service over the test platform, for end-to-end
// tests: a data folder of its own, keys in an in-memory keychain item (kept
// across restarts of the same kit), listeners, discovery responder and search
// on loopback at ports of the system's choosing, the accessory watcher on a
// FakeBus, no usbmux and no DNS-SD unless a test's adjuster adds them. The
// handler keeps every state and notification; tests wait for what they need.
//
// The handler runs on "host-app"; every read may come from any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host_app/service.hpp"
#include "host_app/testing/files.hpp"
#include "host_app/testing/test_platform.hpp"
#include "host_core/testing/platform.hpp"
#include "usb_host/testing/fake_bus.hpp"

namespace host_app::testing {

class ServiceKit {
 public:
  ServiceKit();
  ~ServiceKit();

  // Starts a service; `adjust` runs after the kit's own changes.
  base::Result<service::AppService, service::StartError> start(
      std::function<void(app::HostAppConfig&)> adjust = {}, std::size_t places = 1);

  // Until a state `done` accepts has been handed over (checked on each);
  // that state, or none after `timeout`.
  std::optional<view::AppState> wait_for_state(const std::function<bool(const view::AppState&)>& done,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::optional<view::NotificationView> wait_for_notification(
      const std::function<bool(const view::NotificationView&)>& done,
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<view::AppState> states() const;
  void clear();

  // While held, the handler blocks "host-app" at its next event.
  void hold();
  // Until the handler is blocked by hold(); false after `timeout`.
  bool wait_until_held(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void release();

  // The log file's text ("" before it exists).
  std::string log() const;
  // Until the log holds `part`; false after `timeout`.
  bool wait_for_log(std::string_view part, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  TempFolder folder;
  std::filesystem::path data() const { return folder.path() / "data"; }
  std::shared_ptr<host_core::testing::KeychainItem> keys = std::make_shared<host_core::testing::KeychainItem>();
  std::shared_ptr<TestPlatformState> platform = std::make_shared<TestPlatformState>();
  std::shared_ptr<usb_host::testing::FakeBus> bus = std::make_shared<usb_host::testing::FakeBus>();
  app::Spawner spawn = app::spawn_named;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<view::AppState> states_;                  // guarded by mutex_
  std::vector<view::NotificationView> notifications_;  // guarded by mutex_
  bool hold_ = false;                                   // guarded by mutex_
  bool held_ = false;                                   // guarded by mutex_
};

// Whether any thread of this process is named `name` now.
bool thread_named(std::string_view name);

}  // namespace host_app::testing
