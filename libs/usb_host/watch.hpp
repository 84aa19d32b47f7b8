#pragma once
// The per-device pacing of the watch loop: which devices to switch to
// accessory mode or open in a pass, how retries are spaced, the last failure
// of each device and the status each one shows. Driven only by lists of
// devices and the time; owned and used by the watcher thread only.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "usb_host/devices.hpp"

namespace usb_host::watch {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

inline constexpr std::chrono::seconds kSwitchPacing{30};
inline constexpr std::chrono::seconds kOpenPacing{3};
inline constexpr std::chrono::seconds kRepeatQuiet{60};
inline constexpr std::chrono::seconds kDriverGrace{60};

struct DeviceStatus {
  enum class Kind : std::uint8_t { Ready, NoAccessorySupport, LinkOpen, DriverInstalling, NeedsCableSetup, Problem };
  Kind kind = Kind::Ready;
  std::string reason;  // NeedsCableSetup and Problem only

  static DeviceStatus ready() { return {}; }
  static DeviceStatus of(Kind kind) { return {kind, {}}; }
  static DeviceStatus needs_cable_setup(std::string reason) { return {Kind::NeedsCableSetup, std::move(reason)}; }
  static DeviceStatus problem(std::string reason) { return {Kind::Problem, std::move(reason)}; }

  bool carries_reason() const { return kind == Kind::NeedsCableSetup || kind == Kind::Problem; }
  // The reason counts only for the two cases that carry one.
  bool operator==(const DeviceStatus& other) const {
    return kind == other.kind && (!carries_reason() || reason == other.reason);
  }
  std::string_view text() const;
  friend std::ostream& operator<<(std::ostream& out, const DeviceStatus& s) {
    out << s.text();
    if (s.carries_reason()) out << " (" << s.reason << ")";
    return out;
  }
};

struct Failure {
  DeviceStatus status;
  std::string reason;
  std::uint32_t repeats = 0;  // equal failures since the last line written
  Instant since;              // when the last line was written
};

struct FailureReport {
  enum class Kind : std::uint8_t { First, StillInstalling, Repeated, Quiet };
  Kind kind = Kind::First;
  std::uint32_t attempt = 0;  // StillInstalling
  Duration elapsed{};         // StillInstalling: since the device first appeared
  std::uint32_t count = 0;    // Repeated
  bool operator==(const FailureReport&) const = default;
};

struct Action {
  enum class Kind : std::uint8_t { Open, Switch };
  Kind kind = Kind::Open;
  std::string identity;
  bool operator==(const Action&) const = default;
};

using Tracked = std::pair<std::string, devices::DeviceKind>;

class WatchState {
 public:
  explicit WatchState(bool switch_on_request) : switch_on_request_(switch_on_request) {}

  // The actions of one pass over the tracked (identity, kind) list.
  std::vector<Action> plan(const std::vector<Tracked>& listed, Instant now);
  // The status of every entry that is not Other, in order.
  std::vector<std::pair<std::string, DeviceStatus>> status(const std::vector<Tracked>& listed) const;

  FailureReport record(const std::string& identity, DeviceStatus status, std::string reason, Instant now);
  // Class 0 (no driver yet), 1 (hidden by a driver), 2 (anything else).
  FailureReport open_failed(const std::string& identity, int failure_class, std::string reason, Instant now);
  FailureReport switch_failed(const std::string& identity, bool needs_cable_setup, std::string reason, Instant now);

  void opened(const std::string& identity);
  void closed(const std::string& identity);
  void clear_report(const std::string& identity);
  void mark_unsupported(const std::string& identity) { unsupported_.insert(identity); }
  void request(std::string identity) { requested_.insert(std::move(identity)); }

  bool is_open(const std::string& identity) const { return open_.contains(identity); }

 private:
  Duration open_wait(const std::string& identity) const;

  std::set<std::string> open_;
  std::map<std::string, Instant> last_open_attempt_;
  std::map<std::string, Instant> last_switch_;
  std::set<std::string> unsupported_;
  std::map<std::string, Failure> failures_;
  std::map<std::string, Instant> first_seen_;
  std::map<std::string, std::uint32_t> attempts_;
  std::set<std::string> requested_;
  bool switch_on_request_;
};

}  // namespace usb_host::watch
