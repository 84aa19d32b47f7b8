/*
 * Turns the service's states, problems and device entries into the sentences that users and the
 * log see. Session, engine, device and notification texts each pick their words by the kind of
 * value they get, and hand any problem to the shared problem sentences. Small helpers at the end
 * supply link names, codec names, rounded rates and addresses. No state is kept between calls, so
 * calls may come in any order. The tests compare whole strings, so a change of wording here must
 * be made there as well.
 */
#include "host_app/text.hpp"

#include <fmt/format.h>

#include <array>
#include <variant>
#include <vector>

#include "base/utf8.hpp"
#include "host_app/detail/overload.hpp"

namespace host_app::text {

using detail::Overload;
using problem::Kind;
using problem::Problem;
namespace note = session::notification;
namespace state = session::state;

namespace {

// A problem without a message gives an empty view, so callers can format the result without a
// check. Each caller copies it into a string of its own.
std::string_view message_of(const Problem& problem) { return problem.message().value_or(std::string_view()); }

// The separator depends on whether `out` has text, not on the position of the part. An empty first
// part therefore adds nothing, but an empty later part still brings its separator: "a", "", "b"
// with " - " gives "a -  - b". device_detail leaves out an empty model for this reason.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

}  // namespace

// The name is passed as a format argument, not as part of the pattern, so braces in a device's
// name come out unchanged. The USB kinds with fixed sentences leave out the problem's message;
// notification_log_line puts it back for the log.
std::string problem_text(std::string_view name, const Problem& problem) {
  switch (problem.kind()) {
    case Kind::NoAnswer:
      return fmt::format("{} did not answer. Open KIVORA on it, and keep it on the same network as this computer.",
                         name);
    case Kind::Busy:
      return fmt::format("{} is busy: it is streaming, or KIVORA is not open on its connect screen.", name);
    // The message follows a full stop, so it has to read as a sentence of its own.
    case Kind::Firewall: return fmt::format("{} did not connect. {}", name, message_of(problem));
    case Kind::UsbPrompt:
      return fmt::format("{} did not connect. Unlock it and accept the USB prompt on it, then connect again.", name);
    case Kind::UsbDebugging:
      return fmt::format(
          "{} did not connect by cable: another program on this computer is using its USB connection. Close that "
          "program, then connect again.",
          name);
    case Kind::UsbBusy:
      return fmt::format(
          "{} did not connect by cable: another program on this computer is using the connection to it. Close that "
          "program, then connect again.",
          name);
    case Kind::UsbDriver:
      return fmt::format(
          "{} did not connect by cable: KIVORA's USB driver is missing on this computer. Choose Repair to add it "
          "again.",
          name);
    case Kind::UsbDriverInstalling: return fmt::format("Windows is installing the USB driver for {}...", name);
    case Kind::UsbDriverTimedOut:
      return fmt::format(
          "Windows did not finish installing the USB driver for {}. Unplug the cable, plug it in again and connect "
          "again, or connect over Wi-Fi.",
          name);
    case Kind::UsbCableSetup:
      return fmt::format(
          "{} needs a one-time setup on this computer to connect by cable. Choose Set up for the cable; file "
          "transfer from it stops on this computer until you give it back.",
          name);
    case Kind::UsbUnavailable: return "USB is not available on this computer.";
    case Kind::UsbAppClosed:
      return fmt::format("{} did not connect. Unlock it and open KIVORA on it, then connect again.", name);
    case Kind::NotListening: return "This computer is not listening on the network yet.";
    case Kind::VersionMismatch:
      // If the problem does not say which side is older, the text blames this computer's version,
      // as it does for false.
      if (problem.device_is_older().value_or(false))
        return fmt::format("{0} has an older version of KIVORA than this computer. Update KIVORA on {0}.", name);
      return fmt::format("This computer has an older version of KIVORA than {}. Update KIVORA on this computer.", name);
    case Kind::KeyChanged:
      return fmt::format("{} has a new key. If KIVORA was reinstalled on it, pair it again; if not, do not pair it.",
                         name);
    case Kind::DriverMissing:
      return "The display driver is not installed, so this computer mirrors its main display. Run the KIVORA "
             "installer again to extend the desktop.";
    case Kind::SetupFailed:
      return fmt::format("{} connected, but this computer could not start the session: {}", name, message_of(problem));
    case Kind::Lost: return fmt::format("{} could not start: {}", name, message_of(problem));
    // The message is the entire text here, and the name is not used.
    case Kind::PortInUse: return std::string(message_of(problem));
    case Kind::WrongCode:
      return fmt::format("{} used a wrong code three times. Choose Pair a new device to show a new code.", name);
    case Kind::PairingTimedOut:
      return fmt::format("{} did not come back with the pairing code. Choose Pair a new device to try again.", name);
    case Kind::StartTimedOut:
      return fmt::format(
          "{0} connected, but the extra monitor did not start. Connect again; if it keeps happening, restart "
          "KIVORA on {0}.",
          name);
  }
  // Reached only by a value that matches no case above; the bare name is then the answer.
  return std::string(name);
}

// The two paths differ for the same problem: Lost with "connection reset" about Tab gives
// "connection reset" here, while problem_text gives "Tab could not start: connection reset".
std::string own_or_problem_text(std::string_view name, const Problem& problem) {
  if (problem.is_own_text()) return std::string(message_of(problem));
  return problem_text(name, problem);
}

std::string engine_reason(const Problem& problem) { return own_or_problem_text(kTheDevice, problem); }

// Each alternative has its own lambda, so a state added to the variant without one does not
// compile. The return types are spelled out because std::visit needs the same type from all of
// them, and a bare literal would give a const char*.
std::string engine_line(const app::EngineState& state) {
  return std::visit(Overload{
                        [](const app::engine::Starting&) -> std::string { return "Starting..."; },
                        [](const app::engine::Ready& ready) -> std::string {
                          // Mirroring is tested first, so a note on an engine that extends the
                          // desktop is not shown.
                          if (!ready.mirror) return "Each device becomes an extra monitor that extends the desktop.";
                          if (!ready.note) return "Mirroring the main display.";
                          return fmt::format("Mirroring the main display: {}", *ready.note);
                        },
                        [](const app::engine::Failed& failed) -> std::string {
                          return fmt::format("Not ready: {}", engine_reason(failed.problem));
                        },
                    },
                    state);
}

std::string session_line(const session::SessionState& session_state) {
  return std::visit(
      Overload{
          [](const state::Idle&) {
            return fmt::format("Not connected. Choose {} to pick a device.", "Connect to Monitor");
          },
          [](const state::Inviting& s) { return fmt::format("Asking {} to connect...", s.name); },
          [](const state::Waiting& s) {
            return fmt::format("Waiting for {} to connect by {}...", s.name, link_name(s.link));
          },
          [](const state::Pairing& s) { return fmt::format("Pairing with {}: enter {} on it.", s.name, s.code); },
          [](const state::Starting& s) { return fmt::format("Connecting to {} by {}...", s.name, link_name(s.link)); },
          [](const state::Streaming& s) {
            // The rate is stored in thousandths of a hertz and shown whole: 59940 reads as 60 Hz,
            // 59499 as 59 Hz.
            auto line = fmt::format("Streaming to {} by {}: {} {}x{} at {} Hz", s.name, link_name(s.link),
                                    codec_name(s.stream.codec), s.stream.width, s.stream.height,
                                    whole_hertz(s.stream.frame_rate_mhz));
            // The presence of live numbers decides, not their size: a stream at 0 fps still shows
            // "0 fps".
            if (s.live) {
              line +=
                  fmt::format(", {:.0f} fps, {:.1f} Mbit/s", s.live->frames_per_second, s.live->megabits_per_second);
              // Latency is optional within the live numbers, so the rates can appear without it.
              if (s.live->host_latency_ms) line += fmt::format(", host latency {:.1f} ms", *s.live->host_latency_ms);
            }
            return line;
          },
          [](const state::Reconnecting& s) {
            // The reason goes inside brackets after the name, so an own-text message stands alone:
            // "Reconnecting to Tab (connection reset)...". problem_text would add "Tab could not
            // start:" to it.
            return fmt::format("Reconnecting to {} ({})...", s.name, own_or_problem_text(s.name, s.problem));
          },
          [](const state::Failed& s) { return problem_text(s.name, s.problem); },
      },
      session_state);
}

// The order of the pushes is the order on screen. When nothing applies the result is an empty
// string.
std::string device_detail(const devices::DeviceEntry& entry) {
  using devices::UsbState;
  std::vector<std::string> parts;
  if (!entry.model.empty()) parts.push_back(entry.model);
  if (entry.panel) {
    parts.push_back(
        fmt::format("{}x{} at {} Hz", entry.panel->width, entry.panel->height, whole_hertz(entry.panel->refresh_mhz)));
  }
  if (entry.address) parts.push_back(address_text(*entry.address));
  if (entry.usb_state) {
    // The switch has no default, so a compiler that warns about unhandled enumerators can point
    // out a new cable state. Ready adds no words.
    switch (entry.usb_state->kind) {
      case UsbState::Kind::CableLinkOpen:
        parts.emplace_back("connected by cable; to connect again, pick it on Wi-Fi or replug the cable");
        break;
      case UsbState::Kind::DriverInstalling:
      case UsbState::Kind::CableSetupFailed:
      case UsbState::Kind::Failed:
        // The entry works out its own problem from the cable state; when it finds none, no part is
        // added.
        if (auto problem = entry.usb_problem()) parts.push_back(problem_text(entry.name, *problem));
        break;
      case UsbState::Kind::Ready: break;
    }
  }
  // This is independent of the cable state, so it can follow "connected by cable" in the same
  // detail.
  if (entry.set_up_for_cable) parts.emplace_back("file transfer is off for it on this computer (set up for the cable)");
  return join(parts, " - ");
}

std::string connection_name(std::optional<std::string_view> preferred, const devices::DeviceEntry* entry,
                            std::string_view name, std::string_view fallback) {
  // The array order is the order of preference. Its views point into the arguments, so nothing is
  // copied until one wins. The entry may be null, which is why its name and model are read only
  // behind a test.
  std::array<std::optional<std::string_view>, 4> candidates = {
      preferred,
      entry ? std::optional<std::string_view>(entry->name) : std::nullopt,
      name,
      entry ? std::optional<std::string_view>(entry->model) : std::nullopt,
  };
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    // Trimming comes before the emptiness test, so a preferred name of three spaces falls through
    // to the entry's name.
    const auto trimmed = base::utf8::trim_white_space(*candidate);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(fallback);
}

// Each lambda builds the same pair of title and sentence, which lets one visit return them all.
// ConnectFailed borrows its sentence from problem_text, so the notification and the failed session
// line read alike.
NotificationText notification_text(const session::Notification& notification) {
  return std::visit(
      Overload{
          [](const note::Connected& n) {
            return NotificationText{"Connected", fmt::format("Connected to {} by {}", n.name, link_name(n.link))};
          },
          [](const note::Switched& n) {
            return NotificationText{"Connection changed",
                                    fmt::format("Switched to {} ({})", link_name(n.link), n.name)};
          },
          [](const note::Disconnected& n) {
            return NotificationText{"Disconnected", fmt::format("Disconnected from {}", n.name)};
          },
          [](const note::ConnectFailed& n) {
            return NotificationText{"Could not connect", problem_text(n.name, n.problem)};
          },
          [](const note::PairingCode& n) {
            // The code can be meant for a known device or for whichever one the user wants to
            // pair; only the first case has a name to show.
            if (n.for_device) {
              return NotificationText{
                  "Pairing code", fmt::format("Enter {} on {} to pair it with this computer", n.code, *n.for_device)};
            }
            return NotificationText{"Pairing code", fmt::format("Enter {} on the device you want to pair", n.code)};
          },
          [](const note::Paired& n) {
            return NotificationText{"Paired", fmt::format("{} is paired with this computer", n.name)};
          },
          [](const note::KeyChanged& n) {
            return NotificationText{
                "Device identity changed",
                fmt::format("{} has a new key. If KIVORA was reinstalled on it, pair it again; if not, do not pair it",
                            n.name)};
          },
          [](const note::WrongCode& n) {
            std::string text;
            // Zero means the code is already withdrawn, so no number is given. One has its own
            // branch for the singular "attempt".
            if (n.attempts_left == 0) {
              text = fmt::format("{} used a wrong code too often; the code was withdrawn", n.name);
            } else if (n.attempts_left == 1) {
              text = fmt::format("{} used a wrong code; 1 attempt left", n.name);
            } else {
              text = fmt::format("{} used a wrong code; {} attempts left", n.name, n.attempts_left);
            }
            return NotificationText{"Wrong pairing code", std::move(text)};
          },
      },
      notification);
}

std::string notification_log_line(const session::Notification& notification) {
  const auto [title, text] = notification_text(notification);
  // This must return before `text` is used below, because for a pairing code that sentence
  // contains the code itself.
  if (std::holds_alternative<note::PairingCode>(notification))
    return fmt::format("notification: {} shown (the code is not logged)", title);
  if (const auto* failed = std::get_if<note::ConnectFailed>(&notification)) {
    // For these kinds problem_text drops the problem's message, so the log adds it in brackets.
    // Kinds such as Firewall and Lost already have it in their sentence, and adding it would print
    // it twice.
    switch (failed->problem.kind()) {
      case Kind::UsbPrompt:
      case Kind::UsbDebugging:
      case Kind::UsbBusy:
      case Kind::UsbDriver:
      case Kind::UsbCableSetup:
        return fmt::format("notification: {}: {} (USB: {})", title, text, message_of(failed->problem));
      default: break;
    }
  }
  return fmt::format("notification: {}: {}", title, text);
}

// The view refers to a string literal, so it stays valid however long the caller keeps it. A value
// outside the enumeration reads as "Wi-Fi".
std::string_view link_name(devices::Link link) {
  switch (link) {
    case devices::Link::Wifi: return "Wi-Fi";
    case devices::Link::Usb: return "USB";
    case devices::Link::Adb: return "adb";
  }
  return "Wi-Fi";
}

// As with link_name, the last return serves only values outside the enumeration.
std::string_view codec_name(protocol::Codec codec) {
  switch (codec) {
    case protocol::Codec::H264: return "H.264";
    case protocol::Codec::Hevc: return "HEVC";
    case protocol::Codec::Av1: return "AV1";
  }
  return "H.264";
}

// Widening comes before the addition: 4294967295 plus 500 would wrap to 499 in 32 bits and give 0,
// while in 64 bits it gives 4294967. Adding 500 makes the division round, so 59500 gives 60.
std::uint64_t whole_hertz(std::uint32_t millihertz) { return (std::uint64_t{millihertz} + 500) / 1000; }

std::string address_text(const transport::net::IpAddr& address) {
  if (address.is_v4()) return address.to_string();
  const auto bytes = address.bytes();
  std::array<std::uint16_t, 8> groups{};
  // Each group takes its high byte first: 0xfe and 0x80 become 0xfe80.
  for (std::size_t i = 0; i < groups.size(); ++i)
    groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);

  const bool mapped =
      groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 && groups[5] == 0xffff;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);

  // The first longest run of at least two zero groups becomes "::".
  std::size_t best_start = 0, best_length = 0;
  // The loop header has no step, since each path moves `i` itself: by one past a non-zero group,
  // or to the end of a zero run.
  for (std::size_t i = 0; i < groups.size();) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < groups.size() && groups[end] == 0) ++end;
    // The strict comparison keeps the first of equal runs. In 2001:db8:0:0:1:0:0:1 the runs at 2
    // and 5 both have length 2, so the start stays at 2.
    if (end - i > best_length) best_start = i, best_length = end - i;
    i = end;
  }
  // A lone zero group is written as "0"; length 0 now means that nothing is shortened.
  if (best_length < 2) best_length = 0;

  std::string out;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (best_length != 0 && i == best_start) {
      out += "::";
      // The loop's own increment covers the last group of the run: with a start of 2 and a length
      // of 2, `i` becomes 3 here and 4 on the next round.
      i += best_length - 1;
      continue;
    }
    // A group right after "::" needs no further colon, and neither does the very first one.
    if (!out.empty() && out.back() != ':') out += ':';
    // The hex has no padding, so 0x0db8 prints as "db8".
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

}  // namespace host_app::text
