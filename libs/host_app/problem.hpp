#pragma once
// Why something the window shows did not connect, waits or failed: one
// problem record for the engine, sessions, devices and cables, and the
// reading of a cable's failure message as a problem. Plain values; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace host_app::problem {

// In the order of their kind words; the view and the texts go by it.
enum class Kind : std::uint8_t {
  NoAnswer,
  Busy,
  Firewall,      // message
  UsbPrompt,     // message
  UsbDebugging,  // message
  UsbBusy,       // message
  UsbDriver,     // message
  UsbDriverInstalling,
  UsbDriverTimedOut,
  UsbCableSetup,  // message
  UsbUnavailable,
  UsbAppClosed,
  NotListening,
  VersionMismatch,  // flag: does the device run the older version
  KeyChanged,
  DriverMissing,
  SetupFailed,  // message
  Lost,         // message
  PortInUse,    // message
  WrongCode,
  PairingTimedOut,
  StartTimedOut,
};

inline constexpr std::size_t kKindCount = 22;

// Every kind, in order.
extern const std::array<Kind, kKindCount> kAllKinds;

// "noAnswer", "busy", ... as the window reads them.
std::string_view kind_word(Kind kind);
// Whether problems of the kind carry a message.
bool carries_message(Kind kind);

// One problem: its kind and what that kind carries. A kind with a message
// always has one (it may be empty); versionMismatch always has its flag.
// Equal when kind, message (byte for byte) and flag are equal.
class Problem {
 public:
  // A kind that carries nothing; a kind with a message or the flag gets an
  // empty message or false.
  explicit Problem(Kind kind) : kind_(kind) {}
  // A kind that carries a message; for any other kind the message is dropped.
  Problem(Kind kind, std::string message)
      : kind_(kind), message_(carries_message(kind) ? std::move(message) : std::string()) {}
  static Problem version_mismatch(bool device_is_older) {
    Problem p(Kind::VersionMismatch);
    p.device_is_older_ = device_is_older;
    return p;
  }

  Kind kind() const { return kind_; }
  std::string_view word() const { return kind_word(kind_); }
  // The carried message; none for a kind that carries none.
  std::optional<std::string_view> message() const;
  // The flag; none for every kind but versionMismatch.
  std::optional<bool> device_is_older() const;
  // firewall, setupFailed, lost and portInUse: told by their message alone
  // wherever no device is at hand.
  bool is_own_text() const;

  bool operator==(const Problem&) const = default;

 private:
  Kind kind_;
  std::string message_;           // kept only by the kinds that carry one
  bool device_is_older_ = false;  // versionMismatch only
};

std::ostream& operator<<(std::ostream& out, const Problem& problem);

// The usbDebugging phrase: the accessory switch's wording on a system whose
// driver keeps the ADB interface from it.
inline constexpr std::string_view kUsbDebuggingPhrase =
    "on Windows the switch needs USB debugging on, with the ADB interface free (stop the adb server, or use adb "
    "over Wi-Fi)";

// Reads a cable's failure message by the cable links' own phrases (searched
// case-sensitively, first match decides): the app not open on the device,
// interfaces hidden by a driver, no driver, USB debugging needed, another
// program holding the device; anything else, the empty message included, is
// the USB prompt waiting on the device. Every kind but usbAppClosed keeps
// the message.
Problem usb_problem(std::string_view message);

}  // namespace host_app::problem
