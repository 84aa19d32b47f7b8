#pragma once
// A platform that opens the core's test host: each open gives a
// host_core::testing::TestHost that serves the test pattern with the
// engine's clock and input policy, writing reports to the metrics folder.
// Outcomes can be scripted (each scripted failure answers one open, in
// order; then every open succeeds), and every mode asked is recorded.
//
// The engine thread calls open; tests script and read from theirs.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/log.hpp"
#include "host_app/platform.hpp"

namespace host_app::testing {

struct TestPlatformState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<app::OpenFailure> script;  // guarded by mutex
  std::vector<app::DisplayMode> modes;  // guarded by mutex
  std::size_t opened = 0;               // guarded by mutex

  // Every mode asked so far, in order.
  std::vector<app::DisplayMode> modes_asked();
  // Until `count` modes have been asked; false after `timeout`.
  bool wait_for_modes(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The next open answers `failure`, after those scripted before.
  void fail_next(app::OpenFailure failure);
};

class TestPlatform final : public app::Platform {
 public:
  // `places`: devices that may stream at once.
  TestPlatform(std::filesystem::path metrics_dir, std::size_t places = 1,
               std::shared_ptr<TestPlatformState> state = std::make_shared<TestPlatformState>(),
               base::LogSink log = base::discard_log());

  base::Result<app::OpenedHost, app::OpenFailure> open(app::DisplayMode mode, transport::clock::MonotonicClock clock,
                                                       std::shared_ptr<host_core::input::InputPolicy> input) override;

  const std::shared_ptr<TestPlatformState>& state() const { return state_; }

 private:
  const std::filesystem::path metrics_dir_;
  const std::size_t places_;
  const std::shared_ptr<TestPlatformState> state_;
  const base::LogSink log_;
};

}  // namespace host_app::testing
