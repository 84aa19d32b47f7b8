#pragma once
// The Android Open Accessory switch: reads the phone's accessory protocol
// version, sends the six identification strings and asks it to start
// accessory mode. The phone then leaves the bus on its own and comes back with
// the accessory ids; nothing here waits for that.
//
// Runs on the watcher thread, one device at a time; each transfer blocks for
// at most the control target's time-out.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace usb_host::aoa {

inline constexpr std::uint8_t kGetProtocol = 51;
inline constexpr std::uint8_t kSendString = 52;
inline constexpr std::uint8_t kStart = 53;
// The longest string the accessory protocol carries, without its zero byte.
inline constexpr std::size_t kMaxStringBytes = 255;

struct AccessoryStrings {
  std::string manufacturer;
  std::string model;
  std::string description;
  std::string version;
  std::string uri;
  std::string serial;

  // What this host sends; the serial is the host id as 16 lower-case hex
  // digits.
  static AccessoryStrings sidewell(std::uint64_t host_id);
};

enum class StringId : std::uint16_t { Manufacturer = 0, Model = 1, Description = 2, Version = 3, Uri = 4, Serial = 5 };

std::string_view debug_text(StringId id);

// One control request of the handshake.
struct GetProtocol {
  bool operator==(const GetProtocol&) const = default;
};
struct SendString {
  base::Bytes data;  // the string's bytes and one zero byte
  StringId index;
  bool operator==(const SendString&) const = default;
};
struct Start {
  bool operator==(const Start&) const = default;
};
using Step = std::variant<GetProtocol, SendString, Start>;

struct AoaError {
  enum class Kind : std::uint8_t { NotSupported, BadProtocolAnswer, StringUnsendable, Transfer };

  Kind kind = Kind::NotSupported;
  std::size_t answer_length = 0;             // BadProtocolAnswer
  StringId string = StringId::Manufacturer;  // StringUnsendable
  std::string_view step;                     // Transfer: "get protocol", "send string", "start"
  std::string error;                         // Transfer: the transfer's error text

  static AoaError not_supported() { return {}; }
  static AoaError bad_protocol_answer(std::size_t length) {
    AoaError e;
    e.kind = Kind::BadProtocolAnswer;
    e.answer_length = length;
    return e;
  }
  static AoaError string_unsendable(StringId id) {
    AoaError e;
    e.kind = Kind::StringUnsendable;
    e.string = id;
    return e;
  }
  static AoaError transfer(std::string_view step, std::string error) {
    AoaError e;
    e.kind = Kind::Transfer;
    e.step = step;
    e.error = std::move(error);
    return e;
  }

  std::string text() const;
  bool operator==(const AoaError&) const = default;
};

// Where the handshake's vendor requests go (device recipient). Results are the
// transfer's error text on failure.
class ControlTransfer {
 public:
  virtual ~ControlTransfer() = default;
  // Device-to-host; the bytes received, possibly fewer than asked.
  virtual base::Result<base::Bytes, std::string> vendor_in(std::uint8_t request, std::uint16_t value,
                                                           std::uint16_t index, std::uint16_t length) = 0;
  // Host-to-device.
  virtual base::Result<void, std::string> vendor_out(std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                                     base::ByteSpan data) = 0;
};

// GetProtocol, six SendString in index order, Start; or StringUnsendable for
// the first string over 255 bytes or holding a zero byte.
base::Result<std::vector<Step>, AoaError> handshake_plan(const AccessoryStrings& strings);

// Runs the plan, stopping at the first failure: the device's protocol
// version (never 0) or the error. A bad string fails before any request.
base::Result<std::uint16_t, AoaError> switch_to_accessory(ControlTransfer& control, const AccessoryStrings& strings);

}  // namespace usb_host::aoa

template <>
struct fmt::formatter<usb_host::aoa::AoaError> : fmt::formatter<std::string_view> {
  auto format(const usb_host::aoa::AoaError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
