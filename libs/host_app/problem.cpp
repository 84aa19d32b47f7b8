/*
 * Holds the rules that tie a problem's kind to its word, its message and its flag, and sorts a
 * cable's failure text into a kind by searching it for known phrases. carries_message decides for
 * both ends: the constructor drops text by it and message() answers by it. usb_problem builds its
 * results through that same constructor.
 */
#include "host_app/problem.hpp"

#include "usb_host/usb.hpp"
#include "usbmux/watcher.hpp"

namespace host_app::problem {

// Must follow the enum's order. A kind missing here still compiles, since the array fills its tail
// with value 0, which is NoAnswer.
const std::array<Kind, kKindCount> kAllKinds = {
    Kind::NoAnswer,          Kind::Busy,
    Kind::Firewall,          Kind::UsbPrompt,
    Kind::UsbDebugging,      Kind::UsbBusy,
    Kind::UsbDriver,         Kind::UsbDriverInstalling,
    Kind::UsbDriverTimedOut, Kind::UsbCableSetup,
    Kind::UsbUnavailable,    Kind::UsbAppClosed,
    Kind::NotListening,      Kind::VersionMismatch,
    Kind::KeyChanged,        Kind::DriverMissing,
    Kind::SetupFailed,       Kind::Lost,
    Kind::PortInUse,         Kind::WrongCode,
    Kind::PairingTimedOut,   Kind::StartTimedOut,
};

std::string_view kind_word(Kind kind) {
  // Without a default label, compilers that check enum switches can point out a kind that has no
  // word.
  switch (kind) {
    case Kind::NoAnswer: return "noAnswer";
    case Kind::Busy: return "busy";
    case Kind::Firewall: return "firewall";
    case Kind::UsbPrompt: return "usbPrompt";
    case Kind::UsbDebugging: return "usbDebugging";
    case Kind::UsbBusy: return "usbBusy";
    case Kind::UsbDriver: return "usbDriver";
    case Kind::UsbDriverInstalling: return "usbDriverInstalling";
    case Kind::UsbDriverTimedOut: return "usbDriverTimedOut";
    case Kind::UsbCableSetup: return "usbCableSetup";
    case Kind::UsbUnavailable: return "usbUnavailable";
    case Kind::UsbAppClosed: return "usbAppClosed";
    case Kind::NotListening: return "notListening";
    case Kind::VersionMismatch: return "versionMismatch";
    case Kind::KeyChanged: return "keyChanged";
    case Kind::DriverMissing: return "driverMissing";
    case Kind::SetupFailed: return "setupFailed";
    case Kind::Lost: return "lost";
    case Kind::PortInUse: return "portInUse";
    case Kind::WrongCode: return "wrongCode";
    case Kind::PairingTimedOut: return "pairingTimedOut";
    case Kind::StartTimedOut: return "startTimedOut";
  }
  // Reached only by a value that matches no case, such as a number cast to Kind.
  return "noAnswer";
}

bool carries_message(Kind kind) {
  switch (kind) {
    case Kind::Firewall:
    case Kind::UsbPrompt:
    case Kind::UsbDebugging:
    case Kind::UsbBusy:
    case Kind::UsbDriver:
    case Kind::UsbCableSetup:
    case Kind::SetupFailed:
    case Kind::Lost:
    case Kind::PortInUse: return true;
    // A new kind lands here unless listed above, and its text is then dropped at construction.
    default: return false;
  }
}

std::optional<std::string_view> Problem::message() const {
  if (!carries_message(kind_)) return std::nullopt;
  // The view points into this problem's own string, so it must not outlive the problem or a change
  // to it.
  return std::string_view(message_);
}

std::optional<bool> Problem::device_is_older() const {
  // Every problem stores the flag as false by default; without this check a Busy problem would
  // claim an answer.
  if (kind_ != Kind::VersionMismatch) return std::nullopt;
  return device_is_older_;
}

bool Problem::is_own_text() const {
  return kind_ == Kind::Firewall || kind_ == Kind::SetupFailed || kind_ == Kind::Lost || kind_ == Kind::PortInUse;
}

std::ostream& operator<<(std::ostream& out, const Problem& problem) {
  out << problem.word();
  // An empty message still prints its brackets: Lost with no text gives "lost ()".
  if (auto message = problem.message()) out << " (" << *message << ")";
  if (auto older = problem.device_is_older()) out << (*older ? " (device older)" : " (this computer older)");
  return out;
}

Problem usb_problem(std::string_view message) {
  const auto holds = [&](std::string_view phrase) { return message.find(phrase) != std::string_view::npos; };
  // Comes before the copy because UsbAppClosed keeps no text.
  if (holds(usbmux::watcher::kAppNotOpen)) return Problem(Kind::UsbAppClosed);
  const std::string kept(message);
  // From here the order ranks the phrases: a text with both the hidden and the no-driver phrase
  // becomes UsbCableSetup.
  if (holds(usb_host::usb::kHiddenByDriverPhrase)) return Problem(Kind::UsbCableSetup, kept);
  if (holds(usb_host::usb::kNoWinUsbDriverPhrase)) return Problem(Kind::UsbDriver, kept);
  if (holds(kUsbDebuggingPhrase)) return Problem(Kind::UsbDebugging, kept);
  if (holds(usb_host::usb::kInUsePhrase)) return Problem(Kind::UsbBusy, kept);
  return Problem(Kind::UsbPrompt, kept);
}

}  // namespace host_app::problem
