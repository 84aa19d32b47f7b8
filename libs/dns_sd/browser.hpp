#pragma once
// Browsing one service type again and again on a thread of its own, keeping
// the addresses seen in the last few seconds.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dns_sd/service.hpp"

namespace dns_sd {

using Clock = std::chrono::steady_clock;

// Addresses seen recently, in the order first seen. Not synchronised: the
// Browser guards it.
class RecentServices {
 public:
  static constexpr std::size_t kMaxEntries = 32;
  static constexpr std::chrono::seconds kKeep{10};

  // Drops entries last seen more than kKeep before `now`.
  void expire(Clock::time_point now);
  void note(const std::vector<FoundService>& found, Clock::time_point now);
  std::vector<SocketAddressV4> addresses() const;

 private:
  std::vector<std::pair<SocketAddressV4, Clock::time_point>> entries_;
};

class Browser {
 public:
  using TextSink = std::function<void(std::string_view line)>;

  // Starts the "dns-sd-browse" thread. Dropping the Browser stops and joins
  // it, which can take up to one browse duration plus 50 ms.
  static Result<std::unique_ptr<Browser>> start(std::shared_ptr<ServiceDiscovery> discovery,
                                                std::string service_type,
                                                std::chrono::milliseconds browse_duration,
                                                std::chrono::milliseconds pause, TextSink on_text);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // The addresses seen within the last 10 s, in the order first seen.
  std::vector<SocketAddressV4> addresses();

 private:
  Browser() = default;
  void run(std::shared_ptr<ServiceDiscovery> discovery, std::string service_type,
           std::chrono::milliseconds browse_duration, std::chrono::milliseconds pause,
           TextSink on_text);

  std::mutex mutex_;
  RecentServices recent_;  // guarded by mutex_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace dns_sd
