/*
 * Turns each device list and a time passed in by the caller into the actions of one pass, and
 * keeps per identity what the next pass needs. plan() first forgets the devices that left, then
 * picks what to open or switch. The caller reports the outcome through opened(), closed() and the
 * failure methods, and these fill the tables that plan() and status() read. Nothing here reads a
 * clock or takes a lock.
 */
#include "usb_host/watch.hpp"

#include <unordered_set>

namespace usb_host::watch {
namespace {

using devices::DeviceKind;
using std::chrono::milliseconds;

// Serves maps and sets alike: an entry with a `first` is looked up by its key, any other entry by
// itself.
template <class Table>
void keep_listed(Table& table, const std::unordered_set<std::string_view>& listed) {
  std::erase_if(table, [&](const auto& entry) {
    if constexpr (requires { entry.first; }) {
      return !listed.contains(entry.first);
    } else {
      return !listed.contains(entry);
    }
  });
}

// An unknown key is not within the wait, so a first attempt goes ahead at once. The limit is
// exclusive: after exactly `wait` the next attempt is allowed.
bool within(const std::map<std::string, Instant>& table, const std::string& key, Duration wait, Instant now) {
  const auto it = table.find(key);
  return it != table.end() && now - it->second < wait;
}

}  // namespace

std::string_view DeviceStatus::text() const {
  switch (kind) {
    case Kind::Ready: return "ready to switch to accessory mode";
    case Kind::NoAccessorySupport: return "has no accessory support";
    case Kind::LinkOpen: return "its accessory link is open";
    case Kind::DriverInstalling: return "Windows is installing its driver";
    case Kind::NeedsCableSetup: return "needs the one-time cable setup";
    case Kind::Problem: return "has a problem";
  }
  return "has a problem";
}

Duration WatchState::open_wait(const std::string& identity) const {
  const auto failure = failures_.find(identity);
  if (failure == failures_.end() || failure->second.status.kind != DeviceStatus::Kind::DriverInstalling)
    return kOpenPacing;
  // While a driver is installing the wait follows the number of failed opens: 500 ms after the
  // first, then 1 s, 2 s, and 4 s from the fourth on.
  const auto it = attempts_.find(identity);
  const std::uint32_t n = it == attempts_.end() ? 0 : it->second;
  if (n <= 1) return milliseconds(500);
  if (n == 2) return milliseconds(1000);
  if (n == 3) return milliseconds(2000);
  return milliseconds(4000);
}

std::vector<Action> WatchState::plan(const std::vector<Tracked>& listed, Instant now) {
  std::unordered_set<std::string_view> keys;
  // The views point into `listed`, which must stay unchanged while `keys` is in use.
  for (const auto& [identity, kind] : listed) keys.insert(identity);
  // Forgetting a device that left gives it a fresh start when it is plugged in again, with a new
  // driver grace period and no old failure.
  keep_listed(open_, keys);
  keep_listed(unsupported_, keys);
  keep_listed(failures_, keys);
  keep_listed(first_seen_, keys);
  keep_listed(last_open_attempt_, keys);
  keep_listed(attempts_, keys);
  keep_listed(requested_, keys);
  // A phone that just left for accessory mode and bounces back is not
  // switched again at once.
  std::erase_if(last_switch_,
                [&](const auto& entry) { return !keys.contains(entry.first) && now - entry.second >= kSwitchPacing; });

  std::vector<Action> actions;
  for (const auto& [identity, kind] : listed) {
    first_seen_.try_emplace(identity, now);
    if (open_.contains(identity) || unsupported_.contains(identity)) continue;
    switch (kind) {
      case DeviceKind::Android:
        // A request is used up here and passes over the 30 s switch pacing. Without one, a phone
        // is switched only if the configuration does not wait for requests.
        if (requested_.erase(identity) == 0) {
          if (switch_on_request_) continue;
          if (within(last_switch_, identity, kSwitchPacing, now)) continue;
        }
        // Stamped when the switch is planned, not when it succeeds, so a failed one is paced as
        // well.
        last_switch_[identity] = now;
        actions.push_back({Action::Kind::Switch, identity});
        break;
      case DeviceKind::Accessory:
        if (within(last_open_attempt_, identity, open_wait(identity), now)) continue;
        last_open_attempt_[identity] = now;
        actions.push_back({Action::Kind::Open, identity});
        break;
      case DeviceKind::Other: break;
    }
  }
  return actions;
}

std::vector<std::pair<std::string, DeviceStatus>> WatchState::status(const std::vector<Tracked>& listed) const {
  std::vector<std::pair<std::string, DeviceStatus>> out;
  for (const auto& [identity, kind] : listed) {
    if (kind == DeviceKind::Other) continue;
    // Starts as Ready, which is what a device shows when none of the cases below applies.
    DeviceStatus status;
    if (unsupported_.contains(identity)) {
      status = DeviceStatus::of(DeviceStatus::Kind::NoAccessorySupport);
    } else if (kind == DeviceKind::Accessory && open_.contains(identity)) {
      status = DeviceStatus::of(DeviceStatus::Kind::LinkOpen);
    } else if (const auto failure = failures_.find(identity); failure != failures_.end()) {
      status = failure->second.status;
    }
    out.emplace_back(identity, std::move(status));
  }
  return out;
}

FailureReport WatchState::record(const std::string& identity, DeviceStatus status, std::string reason, Instant now) {
  const auto it = failures_.find(identity);
  if (it != failures_.end() && it->second.status == status && it->second.reason == reason) {
    Failure& failure = it->second;
    ++failure.repeats;
    // A failure repeated every 3 s is quiet from 3 s to 57 s. At 60 s it is reported with a count
    // of 20, and the counting starts over.
    if (now - failure.since < kRepeatQuiet) return {FailureReport::Kind::Quiet};
    FailureReport report{FailureReport::Kind::Repeated};
    report.count = failure.repeats;
    failure.repeats = 0;
    failure.since = now;
    return report;
  }
  failures_.insert_or_assign(identity, Failure{std::move(status), std::move(reason), 0, now});
  return {FailureReport::Kind::First};
}

FailureReport WatchState::open_failed(const std::string& identity, int failure_class, std::string reason, Instant now) {
  const std::uint32_t n = ++attempts_[identity];
  const auto first = first_seen_.find(identity);
  const bool young = first == first_seen_.end() || now - first->second < kDriverGrace;
  // Within 60 s of first being seen, classes 0 and 1 count as a driver still installing. This
  // bypasses record(), so the same reason after the grace period has a different status and is
  // reported as First.
  if ((failure_class == 0 || failure_class == 1) && young) {
    failures_.insert_or_assign(
        identity, Failure{DeviceStatus::of(DeviceStatus::Kind::DriverInstalling), std::move(reason), 0, now});
    FailureReport report{FailureReport::Kind::StillInstalling};
    report.attempt = n;
    report.elapsed = first == first_seen_.end() ? Duration::zero() : now - first->second;
    return report;
  }
  DeviceStatus status = failure_class == 1 ? DeviceStatus::needs_cable_setup(reason) : DeviceStatus::problem(reason);
  return record(identity, std::move(status), std::move(reason), now);
}

FailureReport WatchState::switch_failed(const std::string& identity, bool needs_cable_setup, std::string reason,
                                        Instant now) {
  DeviceStatus status = needs_cable_setup ? DeviceStatus::needs_cable_setup(reason) : DeviceStatus::problem(reason);
  return record(identity, std::move(status), std::move(reason), now);
}

void WatchState::opened(const std::string& identity) {
  failures_.erase(identity);
  attempts_.erase(identity);
  open_.insert(identity);
}

// The time of the last open attempt stays, so a link that closes soon after opening is not
// reopened until the wait is over.
void WatchState::closed(const std::string& identity) { open_.erase(identity); }

void WatchState::clear_report(const std::string& identity) {
  failures_.erase(identity);
  attempts_.erase(identity);
}

}  // namespace usb_host::watch
