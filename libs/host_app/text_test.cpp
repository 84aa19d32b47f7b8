/*
 * Pins the exact wording of the service's texts by comparing whole strings from tables of cases.
 * Each test builds plain values, passes them to the function under test and prints enough of a
 * failing row to find it. Most expected strings are written out; a few are built with
 * problem_text, whose own wording the first test checks. The tests share no state and can run in
 * any order.
 */
#include "host_app/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "usb_host/usb.hpp"

namespace host_app::text {
namespace {

using devices::DeviceEntry;
using devices::Link;
using devices::UsbState;
using problem::Kind;
using problem::Problem;
using transport::net::IpAddr;
namespace n = session::notification;
namespace st = session::state;

TEST(TextTest, ProblemTextOfEveryKindAboutTheDevice) {
  struct Case {
    Problem problem;
    const char* text;
  };
  // Rows with the message "raw" expect text without that word: the message of these USB kinds must
  // not reach the user. Firewall, SetupFailed, Lost and PortInUse expect theirs to appear.
  const Case kCases[] = {
      {Problem(Kind::NoAnswer),
       "the device did not answer. Open KIVORA on it, and keep it on the same network as this computer."},
      {Problem(Kind::Busy), "the device is busy: it is streaming, or KIVORA is not open on its connect screen."},
      {Problem(Kind::Firewall, "Check that the firewall allows KIVORA on this network."),
       "the device did not connect. Check that the firewall allows KIVORA on this network."},
      {Problem(Kind::UsbPrompt, "raw"),
       "the device did not connect. Unlock it and accept the USB prompt on it, then connect again."},
      {Problem(Kind::UsbDebugging, "raw"),
       "the device did not connect by cable: another program on this computer is using its USB connection. Close "
       "that program, then connect again."},
      {Problem(Kind::UsbBusy, "raw"),
       "the device did not connect by cable: another program on this computer is using the connection to it. Close "
       "that program, then connect again."},
      {Problem(Kind::UsbDriver, "raw"),
       "the device did not connect by cable: KIVORA's USB driver is missing on this computer. Choose Repair to add "
       "it again."},
      {Problem(Kind::UsbDriverInstalling), "Windows is installing the USB driver for the device..."},
      {Problem(Kind::UsbDriverTimedOut),
       "Windows did not finish installing the USB driver for the device. Unplug the cable, plug it in again and "
       "connect again, or connect over Wi-Fi."},
      {Problem(Kind::UsbCableSetup, "raw"),
       "the device needs a one-time setup on this computer to connect by cable. Choose Set up for the cable; file "
       "transfer from it stops on this computer until you give it back."},
      {Problem(Kind::UsbUnavailable), "USB is not available on this computer."},
      {Problem(Kind::UsbAppClosed), "the device did not connect. Unlock it and open KIVORA on it, then connect again."},
      {Problem(Kind::NotListening), "This computer is not listening on the network yet."},
      {Problem::version_mismatch(true),
       "the device has an older version of KIVORA than this computer. Update KIVORA on the device."},
      {Problem::version_mismatch(false),
       "This computer has an older version of KIVORA than the device. Update KIVORA on this computer."},
      {Problem(Kind::KeyChanged),
       "the device has a new key. If KIVORA was reinstalled on it, pair it again; if not, do not pair it."},
      {Problem(Kind::DriverMissing),
       "The display driver is not installed, so this computer mirrors its main display. Run the KIVORA installer "
       "again to extend the desktop."},
      {Problem(Kind::SetupFailed, "no display"),
       "the device connected, but this computer could not start the session: no display"},
      {Problem(Kind::Lost, "connection reset"), "the device could not start: connection reset"},
      {Problem(Kind::PortInUse, "cannot listen on 0.0.0.0:47800: Address already in use"),
       "cannot listen on 0.0.0.0:47800: Address already in use"},
      {Problem(Kind::WrongCode),
       "the device used a wrong code three times. Choose Pair a new device to show a new code."},
      {Problem(Kind::PairingTimedOut),
       "the device did not come back with the pairing code. Choose Pair a new device to try again."},
      {Problem(Kind::StartTimedOut),
       "the device connected, but the extra monitor did not start. Connect again; if it keeps happening, restart "
       "KIVORA on the device."},
  };
  // Counts the kinds covered, so that a kind added to the enumeration without a row here fails the
  // test.
  std::size_t kinds = 0;
  for (const auto& c : kCases) {
    EXPECT_EQ(problem_text(kTheDevice, c.problem), c.text) << c.problem;
    // VersionMismatch has two rows, and only the one with an older device counts. The 23 rows
    // therefore count as 22 kinds. The `||` stops early for other kinds, so the optional is read
    // only for a version mismatch.
    kinds += c.problem.kind() != Kind::VersionMismatch || *c.problem.device_is_older();
  }
  // The total proves full coverage only while no other kind has a second row; a further row for
  // the same kind needs an exception in the sum above.
  EXPECT_EQ(kinds, problem::kKindCount);

  // A name goes in as it stands, braces and all; portInUse ignores it.
  EXPECT_EQ(problem_text("{0} Tab\n", Problem(Kind::Busy)),
            "{0} Tab\n is busy: it is streaming, or KIVORA is not open on its connect screen.");
  // "Tab" is missing from the expected text because the message is the whole answer for this kind.
  EXPECT_EQ(problem_text("Tab", Problem(Kind::PortInUse, "busy port")), "busy port");
}

// Covers the two ways a failed engine explains itself: a sentence about "the device", or the
// problem's message as it stands.
TEST(TextTest, EngineLineAndReason) {
  struct Case {
    app::EngineState state;
    const char* line;
  };
  // The SetupFailed row shows the difference from problem_text: the line has only "the platform
  // did not open", without the words about a device that connected. NoAnswer has no text of its
  // own and gets the full sentence.
  const Case kCases[] = {
      {app::engine::Starting{}, "Starting..."},
      {app::engine::Ready{false, std::nullopt}, "Each device becomes an extra monitor that extends the desktop."},
      {app::engine::Ready{true, std::nullopt}, "Mirroring the main display."},
      {app::engine::Ready{true, "virtual displays are unavailable"},
       "Mirroring the main display: virtual displays are unavailable"},
      {app::engine::Failed{Problem(Kind::NoAnswer)},
       "Not ready: the device did not answer. Open KIVORA on it, and keep it on the same network as this "
       "computer."},
      {app::engine::Failed{Problem(Kind::PortInUse, "cannot listen on 0.0.0.0:47800: in use")},
       "Not ready: cannot listen on 0.0.0.0:47800: in use"},
      {app::engine::Failed{Problem(Kind::SetupFailed, "the platform did not open")},
       "Not ready: the platform did not open"},
  };
  for (const auto& c : kCases) EXPECT_EQ(engine_line(c.state), c.line);
  // problem_text would put "the device did not connect." before the hint; the engine's reason
  // leaves that out.
  EXPECT_EQ(engine_reason(Problem(Kind::Firewall, "hint")), "hint");
  EXPECT_EQ(engine_reason(Problem(Kind::Busy)), problem_text("the device", Problem(Kind::Busy)));
}

// Each state has at least one row. Streaming has several, because its line grows with the numbers
// that are present.
TEST(TextTest, SessionLineOfEveryState) {
  // The states that hold a time need some value for it. It never shows in a line, so a default
  // instant is enough.
  const auto t = session::Instant();
  // Adding 500 gives 60440, which divides down to 60 Hz.
  const session::StreamInfo at_59940{59940, 1920, 1080, protocol::Codec::H264};
  // Just below the half: 59499 plus 500 is 59999, which divides down to 59 Hz.
  const session::StreamInfo at_59499{59499, 1280, 720, protocol::Codec::Hevc};
  // The largest 32-bit rate checks that rounding does not wrap; the expected 4294967 Hz would
  // otherwise come out as 0.
  const session::StreamInfo fastest{4294967295u, 64, 64, protocol::Codec::Av1};
  struct Case {
    session::SessionState state;
    const char* line;
  };
  // The live numbers are chosen to show rounding: 59.6 fps becomes 60, 12.26 Mbit/s becomes 12.3
  // and 4.56 ms becomes 4.6. The row with 0 fps and 0.04 Mbit/s checks that low values are still
  // printed. The two Reconnecting rows differ in their problem: Lost shows its bare message, while
  // Busy gets a sentence that names the device, full stop included.
  const Case kCases[] = {
      {st::Idle{}, "Not connected. Choose Connect to Monitor to pick a device."},
      {st::Inviting{"Tab"}, "Asking Tab to connect..."},
      {st::Waiting{"Tab", std::nullopt, t, Problem(Kind::NoAnswer), Link::Usb}, "Waiting for Tab to connect by USB..."},
      {st::Pairing{"Tab", "123 456", t}, "Pairing with Tab: enter 123 456 on it."},
      {st::Starting{"Tab", Link::Adb}, "Connecting to Tab by adb..."},
      {st::Streaming{"Tab", std::nullopt, at_59940, Link::Wifi}, "Streaming to Tab by Wi-Fi: H.264 1920x1080 at 60 Hz"},
      {st::Streaming{"Tab", std::nullopt, at_59499, Link::Usb}, "Streaming to Tab by USB: HEVC 1280x720 at 59 Hz"},
      {st::Streaming{"Tab", std::nullopt, fastest, Link::Wifi}, "Streaming to Tab by Wi-Fi: AV1 64x64 at 4294967 Hz"},
      {st::Streaming{"Tab", session::LiveNumbers{59.6, 12.26, std::nullopt}, at_59940, Link::Wifi},
       "Streaming to Tab by Wi-Fi: H.264 1920x1080 at 60 Hz, 60 fps, 12.3 Mbit/s"},
      {st::Streaming{"Tab", session::LiveNumbers{0, 0.04, std::nullopt}, at_59940, Link::Wifi},
       "Streaming to Tab by Wi-Fi: H.264 1920x1080 at 60 Hz, 0 fps, 0.0 Mbit/s"},
      {st::Streaming{"Tab", session::LiveNumbers{30.4, 8, 4.56}, at_59940, Link::Wifi},
       "Streaming to Tab by Wi-Fi: H.264 1920x1080 at 60 Hz, 30 fps, 8.0 Mbit/s, host latency 4.6 ms"},
      {st::Reconnecting{"Tab", t, Problem(Kind::Lost, "connection reset"), true, Link::Wifi},
       "Reconnecting to Tab (connection reset)..."},
      {st::Reconnecting{"Tab", t, Problem(Kind::Busy), false, Link::Wifi},
       "Reconnecting to Tab (Tab is busy: it is streaming, or KIVORA is not open on its connect screen.)..."},
      {st::Failed{"Tab", Problem(Kind::StartTimedOut)},
       "Tab connected, but the extra monitor did not start. Connect again; if it keeps happening, restart KIVORA on "
       "Tab."},
  };
  for (const auto& c : kCases) EXPECT_EQ(session_line(c.state), c.line);
}

// Each address is parsed and then written again, so the expected text depends on its value and not
// on how it was typed: upper case and leading zeros disappear.
TEST(TextTest, AddressesInTheirStandardForms) {
  struct Case {
    const char* given;
    const char* text;
  };
  // The row "::" has one run of eight groups, so the whole address is the shortening. "fe80::"
  // ends with its run and "::1" begins with it, which checks the colons at both edges.
  const Case kCases[] = {
      {"192.0.2.10", "192.0.2.10"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::", "fe80::"},
      {"::ffff:192.0.2.10", "::ffff:192.0.2.10"},
      {"::192.0.2.10", "::c000:20a"},  // IPv4-compatible addresses are plain IPv6
      {"64:ff9b::192.0.2.10", "64:ff9b::c000:20a"},
  };
  // The parsed result is used without a check, so each row has to hold a valid address.
  for (const auto& c : kCases) EXPECT_EQ(address_text(*IpAddr::parse(c.given)), c.text) << c.given;
}

TEST(TextTest, DeviceDetailJoinsWhatApplies) {
  using usb_host::usb::OpenError;
  // Taking the words from OpenError keeps the test in step with them. The "failed in words" row
  // relies on this: the cable state holds only that text, and the entry must still recognise it as
  // UsbBusy.
  const std::string in_use = OpenError{OpenError::Kind::InUse, "busy"}.text();
  // Has all three network parts, so its row also checks their order. The name is set but expected
  // nowhere in the detail.
  DeviceEntry network;
  network.name = "Tab";
  network.model = "Tab S9";
  network.key = devices::DeviceKey::network(4);
  // A refresh rate of 119880 rounds to 120 Hz, as stream rates do.
  network.panel = devices::Panel{2048, 1536, 119880};
  network.address = IpAddr::parse("fe80::1");
  DeviceEntry cable;
  cable.name = "Pixel";
  cable.link = Link::Usb;
  // Ready is the cable state that adds no words, which makes this entry a neutral base for the
  // rows below.
  cable.usb_state = UsbState{UsbState::Kind::Ready, {}};

  // Works on a copy of `cable`, so no row can change the entry another row starts from.
  const auto with_state = [&](UsbState state, bool set_up = false) {
    DeviceEntry e = cable;
    e.usb_state = std::move(state);
    e.set_up_for_cable = set_up;
    return e;
  };
  struct Case {
    const char* name;
    DeviceEntry entry;
    std::string detail;
  };
  // The word "hidden" goes in as the message of a failed cable setup and must not come out, since
  // the UsbCableSetup sentence has no place for it. The last row checks that the cable state comes
  // before the file transfer note.
  const Case kCases[] = {
      {"nothing applies", DeviceEntry{}, ""},
      {"a ready cable entry", cable, ""},
      {"a network entry", network, "Tab S9 - 2048x1536 at 120 Hz - fe80::1"},
      {"cable link open", with_state({UsbState::Kind::CableLinkOpen, {}}),
       "connected by cable; to connect again, pick it on Wi-Fi or replug the cable"},
      {"driver installing", with_state({UsbState::Kind::DriverInstalling, {}}),
       "Windows is installing the USB driver for Pixel..."},
      {"cable setup failed", with_state({UsbState::Kind::CableSetupFailed, "hidden"}),
       problem_text("Pixel", Problem(Kind::UsbCableSetup, "hidden"))},
      {"failed in words", with_state({UsbState::Kind::Failed, in_use}),
       problem_text("Pixel", Problem(Kind::UsbBusy, in_use))},
      {"set up for the cable", with_state({UsbState::Kind::Ready, {}}, true),
       "file transfer is off for it on this computer (set up for the cable)"},
      {"open and set up", with_state({UsbState::Kind::CableLinkOpen, {}}, true),
       "connected by cable; to connect again, pick it on Wi-Fi or replug the cable - file transfer is off for it on "
       "this computer (set up for the cable)"},
  };
  // The row's name is printed on failure, since several rows use the same device and would be hard
  // to tell apart.
  for (const auto& c : kCases) EXPECT_EQ(device_detail(c.entry), c.detail) << c.name;
}

// The rows follow the order of preference: each later one blanks or removes the candidates that
// would have won before it.
TEST(TextTest, ConnectionNameIsTheFirstNonBlankTrimmed) {
  DeviceEntry entry;
  entry.name = "  Tab  ";
  entry.model = "Tab S9";
  DeviceEntry blank;
  // White space here is more than ASCII: this three-byte UTF-8 character has to count as blank, or
  // the entry's name would win.
  blank.name = "\xE3\x80\x80";  // an ideographic space
  // Ends in a no-break space, two bytes in UTF-8, which has to be trimmed as a whole to leave "Tab
  // S9".
  blank.model = " Tab S9\xC2\xA0";
  struct Case {
    const char* name;
    std::optional<std::string_view> preferred;
    const DeviceEntry* entry;
    std::string_view given;
    std::string_view fallback;
    const char* result;
  };
  // The model wins only when the given name is empty too. In the last row the tab trims to
  // nothing, and the fallback keeps its outer spaces, as it is returned untrimmed.
  const Case kCases[] = {
      {"preferred name", " Studio tablet ", &entry, "given", "fallback", "Studio tablet"},
      {"blank preferred name: the entry's, trimmed", "   ", &entry, "given", "fallback", "Tab"},
      {"no entry: the given name", std::nullopt, nullptr, " given ", "fallback", "given"},
      {"blank entry name: the given name", std::nullopt, &blank, "given", "fallback", "given"},
      {"only the model", std::nullopt, &blank, "", "fallback", "Tab S9"},
      {"nothing: the fallback unchanged", "", nullptr, "\t", " a device over adb ", " a device over adb "},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(connection_name(c.preferred, c.entry, c.given, c.fallback), c.result) << c.name;
}

// Title, sentence and log line are checked together, since the log line is built from the other
// two except for pairing codes.
TEST(TextTest, NotificationTitlesTextsAndLogLines) {
  // A real message from the USB layer, so that the log row shows the detail that the user's
  // sentence leaves out.
  const std::string in_use = usb_host::usb::OpenError{usb_host::usb::OpenError::Kind::InUse, "busy"}.text();
  struct Case {
    session::Notification notification;
    const char* title;
    std::string text;
    std::string log;
  };
  // The two Pixel rows mark the limit of the added detail: UsbBusy gets "(USB: ...)" in the log,
  // UsbAppClosed does not. Both PairingCode rows expect the same log line, whether or not a device
  // is named. The WrongCode rows cover zero, one and several attempts left, which have different
  // wordings.
  const Case kCases[] = {
      {n::Connected{"Tab", Link::Wifi}, "Connected", "Connected to Tab by Wi-Fi",
       "notification: Connected: Connected to Tab by Wi-Fi"},
      {n::Switched{"Tab", Link::Usb}, "Connection changed", "Switched to USB (Tab)",
       "notification: Connection changed: Switched to USB (Tab)"},
      {n::Disconnected{"Tab"}, "Disconnected", "Disconnected from Tab",
       "notification: Disconnected: Disconnected from Tab"},
      {n::ConnectFailed{"Tab", Problem(Kind::Busy)}, "Could not connect",
       "Tab is busy: it is streaming, or KIVORA is not open on its connect screen.",
       "notification: Could not connect: Tab is busy: it is streaming, or KIVORA is not open on its connect screen."},
      {n::ConnectFailed{"Pixel", Problem(Kind::UsbBusy, in_use)}, "Could not connect",
       problem_text("Pixel", Problem(Kind::UsbBusy, in_use)),
       "notification: Could not connect: " + problem_text("Pixel", Problem(Kind::UsbBusy, in_use)) +
           " (USB: " + in_use + ")"},
      {n::ConnectFailed{"Pixel", Problem(Kind::UsbAppClosed)}, "Could not connect",
       problem_text("Pixel", Problem(Kind::UsbAppClosed)),
       "notification: Could not connect: " + problem_text("Pixel", Problem(Kind::UsbAppClosed))},
      {n::PairingCode{"123 456", "Tab"}, "Pairing code", "Enter 123 456 on Tab to pair it with this computer",
       "notification: Pairing code shown (the code is not logged)"},
      {n::PairingCode{"987 654", std::nullopt}, "Pairing code", "Enter 987 654 on the device you want to pair",
       "notification: Pairing code shown (the code is not logged)"},
      {n::Paired{"Tab"}, "Paired", "Tab is paired with this computer",
       "notification: Paired: Tab is paired with this computer"},
      {n::KeyChanged{"Tab"}, "Device identity changed",
       "Tab has a new key. If KIVORA was reinstalled on it, pair it again; if not, do not pair it",
       "notification: Device identity changed: Tab has a new key. If KIVORA was reinstalled on it, pair it again; if "
       "not, do not pair it"},
      {n::WrongCode{"Tab", 0}, "Wrong pairing code", "Tab used a wrong code too often; the code was withdrawn",
       "notification: Wrong pairing code: Tab used a wrong code too often; the code was withdrawn"},
      {n::WrongCode{"Tab", 1}, "Wrong pairing code", "Tab used a wrong code; 1 attempt left",
       "notification: Wrong pairing code: Tab used a wrong code; 1 attempt left"},
      {n::WrongCode{"Tab", 2}, "Wrong pairing code", "Tab used a wrong code; 2 attempts left",
       "notification: Wrong pairing code: Tab used a wrong code; 2 attempts left"},
  };
  for (const auto& c : kCases) {
    // The outer parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(notification_text(c.notification), (NotificationText{c.title, c.text})) << c.log;
    EXPECT_EQ(notification_log_line(c.notification), c.log);
  }
  // The device name contains a digit as well, so the check below also fails if the sentence, and
  // not just the code, gets into the log.
  const auto line = notification_log_line(n::PairingCode{"135 792", "Tab 2"});
  EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char ch) {
    // The cast matters because std::isdigit is undefined for negative values other than EOF, which
    // a plain char may hold.
    return std::isdigit(static_cast<unsigned char>(ch));
  })) << line;
}

}  // namespace
}  // namespace host_app::text
