#pragma once
// Which Android devices the host handles when the user named serial numbers
// ("--usb-device"). A phone chosen by its serial is followed into accessory
// mode even when the accessory reports another serial or none: by its port
// (for 15 s after the phone was last seen there) and then by its accessory
// identity.
//
// Owned and used by the watcher thread only.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "usb_host/devices.hpp"

namespace usb_host::select {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kMaxSerialBytes = 126;
// How long a selected phone's port keeps its accessory taken.
inline constexpr std::chrono::seconds kPortMemory{15};

struct Seen {
  std::string key;  // the listing identity
  std::optional<std::string> serial;
  std::optional<std::string> location;
  devices::DeviceKind kind = devices::DeviceKind::Other;
};

enum class Verdict : std::uint8_t { Take, Ignore, LeftAlone };

// Every Android device, or those whose serial is one of a list.
struct All {
  bool operator==(const All&) const = default;
};
struct Serials {
  std::vector<std::string> serials;
  bool operator==(const Serials&) const = default;
};
using DeviceSelection = std::variant<All, Serials>;

class Selector {
 public:
  explicit Selector(DeviceSelection selection) : selection_(std::move(selection)) {}

  // One verdict per entry, in order. LeftAlone comes once per stay on the bus;
  // the device is ignored after that.
  std::vector<Verdict> select(const std::vector<Seen>& seen, Instant now);

 private:
  bool matches(const std::optional<std::string>& serial) const;

  DeviceSelection selection_;
  std::map<std::string, Instant> taken_locations_;  // location -> a selected phone last seen there
  std::set<std::string> taken_;                     // accessories taken before
  std::set<std::string> reported_;                  // said "left alone" already
};

struct SerialError {
  enum class Kind : std::uint8_t { Empty, TooLong, NotPrintable };
  Kind kind = Kind::Empty;
  std::string text() const;
  bool operator==(const SerialError&) const = default;
};

// A serial a person typed: trimmed, 1 to 126 bytes of printable ASCII
// without spaces.
base::Result<std::string, SerialError> parse_serial(std::string_view text);

}  // namespace usb_host::select
