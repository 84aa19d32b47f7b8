#pragma once
// The pairing codes a host shows, caught for a test device that types them:
// hand `shown` to the HostSecurity's observer, and `wait` gives the newest
// code once (bounded). Any thread.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "host_core/pairing.hpp"
#include "transport/secure/pairing.hpp"

namespace host_core::testing {

class CodeBox {
 public:
  void shown(std::string digits) {
    {
      std::lock_guard lock(mutex_);
      digits_ = std::move(digits);
    }
    changed_.notify_all();
  }
  // Takes every code `security` opens from now on.
  void watch(pairing::HostSecurity& security) {
    security.on_event([this](pairing::PairingEvent event) {
      if (auto* code = std::get_if<pairing::CodeShown>(&event)) shown(code->code.digits());
    });
  }
  std::optional<transport::secure::pairing::PairingCode> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return digits_.has_value(); })) return std::nullopt;
    auto code = transport::secure::pairing::PairingCode::parse(*digits_);
    digits_.reset();
    return code;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> digits_;  // guarded by mutex_
};

}  // namespace host_core::testing
