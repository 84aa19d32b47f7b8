/*
 * Starts the application service with test doubles and loopback addresses, then collects what it
 * reports. The event handler appends states and notifications under one mutex and signals a
 * condition variable on which the wait methods sleep. A hold flag lets a test block the handler
 * inside an event until release() is called. The log and the thread names are read from the file
 * system instead, outside that mutex.
 */
#include "host_app/testing/service_kit.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace host_app::testing {

using transport::net::IpAddr;
using transport::net::SocketAddr;

ServiceKit::ServiceKit() = default;
ServiceKit::~ServiceKit() = default;

base::Result<service::AppService, service::StartError> ServiceKit::start(std::function<void(app::HostAppConfig&)> adjust,
                                                                        std::size_t places) {
  service::StartOptions options;
  options.firewall_hint = "Allow the test host through the firewall.";
  options.usb_hint = "Unlock the test device.";
  options.data_folder = data();
  options.client_kind = "test kit";
  options.spawn = spawn;
  // The shared test objects are captured by value, so the platform, keys and bus outlive a single
  // service and a second start sees the same ones.
  options.platform_factory = [state = platform, places](const std::filesystem::path& metrics) {
    return std::make_unique<TestPlatform>(metrics, places, state);
  };
  options.open_keys = [keys = keys](const std::filesystem::path&, host_core::pairing::HostLabel label,
                                    base::LogSink log) {
    return host_core::testing::open_host_security(std::move(label), keys, log);
  };
  options.adjust = [bus = bus, adjust = std::move(adjust)](app::HostAppConfig& config) {
    const IpAddr loopback = IpAddr::v4(127, 0, 0, 1);
    config.control_listen = SocketAddr{loopback, 0};
    config.stream_listen = SocketAddr{loopback, 0};
    config.discovery.address = SocketAddr{loopback, 0};
    config.search_targets = std::vector<SocketAddr>{};
    config.usbmux.reset();
    config.usb_bus = bus;
    // Runs last so that a test can override the loopback addresses and the other settings above.
    if (adjust) adjust(config);
  };
  // The handler captures this kit, so the kit must outlive the service it started.
  return service::AppService::start(std::move(options), [this](service::EngineEvent event) {
    std::unique_lock lock(mutex_);
    if (hold_) {
      // Tells wait_until_held() that the handler is blocked. The wait below gives up the mutex, so
      // tests can still read and call release(); the held event is recorded only after that.
      held_ = true;
      changed_.notify_all();
      while (hold_) changed_.wait_for(lock, std::chrono::milliseconds(50));
      held_ = false;
    }
    if (auto* state = std::get_if<service::StateEvent>(&event)) {
      states_.push_back(*state->state);
    } else if (auto* notification = std::get_if<service::NotificationEvent>(&event)) {
      notifications_.push_back(std::move(notification->notification));
    }
    changed_.notify_all();
  });
}

std::optional<view::AppState> ServiceKit::wait_for_state(const std::function<bool(const view::AppState&)>& done,
                                                         std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::size_t seen = 0;
  std::optional<view::AppState> found;
  // The predicate runs with mutex_ held, so it must not call back into the kit. States received
  // before the call count as well, which is why a test calls clear() first when only newer ones
  // matter. The index keeps a wake-up from checking the same state twice.
  changed_.wait_for(lock, timeout, [&] {
    for (; seen < states_.size(); ++seen) {
      if (done(states_[seen])) {
        found = states_[seen];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<view::NotificationView> ServiceKit::wait_for_notification(
    const std::function<bool(const view::NotificationView&)>& done, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<view::NotificationView> found;
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& n : notifications_) {
      if (done(n)) {
        found = n;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<view::AppState> ServiceKit::states() const {
  std::lock_guard lock(mutex_);
  return states_;
}

void ServiceKit::clear() {
  std::lock_guard lock(mutex_);
  states_.clear();
  notifications_.clear();
}

void ServiceKit::hold() {
  std::lock_guard lock(mutex_);
  // Takes effect at the next event; a handler already past its check finishes the current one.
  hold_ = true;
}

bool ServiceKit::wait_until_held(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return held_; });
}

void ServiceKit::release() {
  {
    std::lock_guard lock(mutex_);
    hold_ = false;
  }
  changed_.notify_all();
}

std::string ServiceKit::log() const { return read_file(data() / "logs" / "sidewell.log").value_or(""); }

bool ServiceKit::wait_for_log(std::string_view part, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The text is checked before the deadline, so even a zero timeout gets one look. The file is
    // read afresh each round, as nothing signals a log write.
    if (log().find(part) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool thread_named(std::string_view name) {
  // With an error code, a missing /proc yields an empty iteration and the answer is false instead
  // of an exception.
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    // Linux keeps at most 15 characters of a thread's name here, so a longer name never matches. A
    // thread that ends during the scan just fails to read and is passed over.
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

}  // namespace host_app::testing
