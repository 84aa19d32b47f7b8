/*
 * Lets tests decide how each attempt to open a display ends. The thread that calls open and the
 * test thread meet only in the shared state, where one mutex covers the script, the record of
 * modes and the count of opens. A host is built after that lock is released.
 */
#include "host_app/testing/test_platform.hpp"

#include <utility>

#include "host_core/testing/test_host.hpp"

namespace host_app::testing {

std::vector<app::DisplayMode> TestPlatformState::modes_asked() {
  std::lock_guard lock(mutex);
  return modes;
}

bool TestPlatformState::wait_for_modes(std::size_t count, std::chrono::milliseconds timeout) {
  // A unique_lock is needed because wait_for releases the mutex while it sleeps and retakes it
  // before testing the size.
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, timeout, [&] { return modes.size() >= count; });
}

void TestPlatformState::fail_next(app::OpenFailure failure) {
  std::lock_guard lock(mutex);
  script.push_back(std::move(failure));
}

TestPlatform::TestPlatform(std::filesystem::path metrics_dir, std::size_t places,
                           std::shared_ptr<TestPlatformState> state, base::LogSink log)
    : metrics_dir_(std::move(metrics_dir)), places_(places), state_(std::move(state)), log_(std::move(log)) {}

base::Result<app::OpenedHost, app::OpenFailure> TestPlatform::open(
    app::DisplayMode mode, transport::clock::MonotonicClock clock,
    std::shared_ptr<host_core::input::InputPolicy> input) {
  std::optional<app::OpenFailure> failure;
  {
    std::lock_guard lock(state_->mutex);
    state_->modes.push_back(mode);
    if (!state_->script.empty()) {
      failure = std::move(state_->script.front());
      state_->script.pop_front();
    } else {
      ++state_->opened;
    }
  }
  // This runs for scripted failures too, since their modes count towards wait_for_modes. The mutex
  // is already free, so a woken waiter can take it.
  state_->changed.notify_all();
  if (failure) return base::Err{std::move(*failure)};

  host_core::testing::TestHostConfig config;
  config.places = places_;
  config.metrics_dir = metrics_dir_;
  config.input_policy = std::move(input);
  config.clock = std::move(clock);
  config.log = log_;
  return app::OpenedHost(std::make_unique<host_core::testing::TestHost>(std::move(config)));
}

}  // namespace host_app::testing
