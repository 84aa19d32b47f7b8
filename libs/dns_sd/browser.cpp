/*
 * Alternates a blocking browse with a pause on one thread and stamps each address found with the
 * time it was last seen. The worker writes that list and callers of addresses() copy it, both
 * under mutex_, so a caller never sees it half changed. The stop flag is read between browses and
 * during the pause, and the destructor joins the thread before the members it uses go away.
 */
#include "dns_sd/browser.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/thread.hpp"

namespace dns_sd {

void RecentServices::expire(Clock::time_point now) {
  // The comparison is strict: an entry last seen exactly 10 s ago stays, one a tick older goes.
  std::erase_if(entries_, [&](const auto& e) { return now - e.second > kKeep; });
}

void RecentServices::note(const std::vector<FoundService>& found, Clock::time_point now) {
  // Expiring first frees places for newcomers before the limit is tested below.
  expire(now);
  for (const FoundService& service : found) {
    if (service.address.port == 0) continue;
    auto same = std::find_if(entries_.begin(), entries_.end(),
                             [&](const auto& e) { return e.first == service.address; });
    // A known address keeps its place and only its time moves, even when the list is full. With 32
    // entries held, a new address is dropped until one expires.
    if (same != entries_.end())
      same->second = now;
    else if (entries_.size() < kMaxEntries)
      entries_.emplace_back(service.address, now);
  }
}

std::vector<SocketAddressV4> RecentServices::addresses() const {
  std::vector<SocketAddressV4> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

Result<std::unique_ptr<Browser>> Browser::start(std::shared_ptr<ServiceDiscovery> discovery,
                                                std::string service_type,
                                                std::chrono::milliseconds browse_duration,
                                                std::chrono::milliseconds pause, TextSink on_text) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Browser> browser(new Browser());
  try {
    // The thread keeps a raw pointer to the Browser; the heap object stays put when the unique_ptr
    // is moved to the caller.
    browser->thread_ = std::thread(&Browser::run, browser.get(), std::move(discovery),
                                   std::move(service_type), browse_duration, pause, std::move(on_text));
  } catch (const std::system_error& e) {
    // The Browser destroyed on this path has no thread, which is why the destructor tests
    // joinable().
    return base::Err{DnsSdError::os(e.code().value())};
  }
  return browser;
}

Browser::~Browser() {
  // Must come before the join, or run() would never leave its loop.
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

std::vector<SocketAddressV4> Browser::addresses() {
  std::lock_guard lock(mutex_);
  // Expiry is repeated here because note() does not run while browses fail.
  recent_.expire(Clock::now());
  return recent_.addresses();
}

void Browser::run(std::shared_ptr<ServiceDiscovery> discovery, std::string service_type,
                  std::chrono::milliseconds browse_duration, std::chrono::milliseconds pause,
                  TextSink on_text) {
  base::set_thread_name("dns-sd-browse");
  bool previous_failed = false;
  while (!stop_.load()) {
    // Called without the lock, so addresses() need not wait out a browse.
    auto found = discovery->browse(service_type, browse_duration);
    if (!found.ok()) {
      // A run of failures is reported once.
      if (!previous_failed)
        on_text(fmt::format("dns-sd: cannot browse for {}: {}", service_type, found.error().message()));
      previous_failed = true;
    } else {
      previous_failed = false;
      std::lock_guard lock(mutex_);
      recent_.note(*found, Clock::now());
    }
    // The pause is slept in slices so a stop is noticed soon: 120 ms becomes about 50, 50 and 20.
    const auto until = Clock::now() + pause;
    while (!stop_.load()) {
      const auto now = Clock::now();
      if (now >= until) break;
      std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(50)));
    }
  }
}

}  // namespace dns_sd
