/*
 * Checks how a snapshot becomes the JSON record, from the builders through to both written forms.
 * Small helpers make device entries and paired devices with few fields set, and each test changes
 * only what it is about before passing the snapshot to the builder. Whole states are compared byte
 * for byte with stored golden files, while single rules are checked as one snapshot change and the
 * values it must show at given JSON pointers. The remaining tests hold the key order, the session
 * view of an idle paired device and the replacement of bytes that are not UTF-8. The helpers
 * return new values, so no test sees the changes of another.
 */
#include "host_app/app_state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "host_app/testing/files.hpp"

namespace host_app::view {
namespace {

using app::OtherSession;
using app::PairedDevice;
using app::PairingView;
using app::Snapshot;
using devices::DeviceEntry;
using devices::DeviceKey;
using devices::Link;
using devices::UsbState;
using problem::Kind;
using problem::Problem;
using protocol::Codec;
using protocol::CodecSet;
using protocol::orientation::Orientation;
using session::LiveNumbers;
using session::StreamInfo;
using testing::device_key;
using transport::net::IpAddr;
namespace state = session::state;

// The hex form serves both as a paired device's id and as a session's device key, and the two are
// matched as text. The JSON shows it behind a prefix, as "forget:" + kKeyA.
const std::string kKeyA = device_key(0xab).to_hex();
const std::string kKeyB = device_key(0xcd).to_hex();

// Reads a stored state from the source tree. A file that cannot be read is reported here with its
// path, and the empty text returned instead lets the caller go on to its own comparison without a
// crash.
std::string golden(std::string_view name) {
  const auto path = std::filesystem::path(SIDEWELL_SOURCE_DIR) / "libs/host_app/testdata" / name;
  auto text = testing::read_file(path);
  EXPECT_TRUE(text.has_value()) << path;
  return text.value_or("");
}

// Leaves panel, battery and address unset, so a test that needs them fills them in. The id ends up
// in the connect id as 16 hex digits: 1 gives "connect:net:0000000000000001".
DeviceEntry network_entry(std::string name, std::string model, std::uint64_t id) {
  DeviceEntry entry;
  entry.name = std::move(name);
  entry.model = std::move(model);
  entry.key = DeviceKey::network(id);
  entry.link = Link::Wifi;
  return entry;
}

// The identity goes into the key, and so into the connect id, but not into usb_serial. That stays
// unset, and a test that wants the cable matched to a paired device must set it as well.
DeviceEntry cable_entry(std::string name, std::string identity, std::optional<UsbState> usb_state) {
  DeviceEntry entry;
  entry.usb_state = std::move(usb_state);
  entry.name = std::move(name);
  entry.key = DeviceKey::usb(std::move(identity));
  entry.link = Link::Usb;
  return entry;
}

// The profile and the orientation keep their defaults, which stand for "nothing chosen": the
// orientation is then written as "ask" and the frame rate as "auto".
PairedDevice paired_device(std::string id, std::string name) {
  PairedDevice device;
  device.id = std::move(id);
  device.fingerprint = "0000-0000-0000-0000";
  device.name = std::move(name);
  device.paired_at_unix = 1'690'000'000;
  return device;
}

// Streaming to a favourite seen on Wi-Fi and on its cable (in one row), a
// second paired device starting beside it, an unpaired device nearby, a code
// up, a question open, a network known.
Snapshot full_snapshot() {
  Snapshot s;
  s.host_name = "Studio Mac";
  s.engine = app::engine::Ready{false, std::nullopt};
  // The stream's rate is given in millihertz, so 60'000 is written as 60.0 hertz. It is separate
  // from the measured 59.97 frames per second in the live numbers.
  s.session = state::Streaming{"Kitchen iPad", LiveNumbers{59.97, 4.8, 7.84}, StreamInfo{60'000, 2048, 1536, Codec::Hevc},
                               Link::Wifi};
  // Session starts are in milliseconds, while the paired devices' times below are in whole
  // seconds. Mixing the two would be wrong by a factor of 1000.
  s.since_unix_ms = 1'700'000'000'123;
  // Ties the session to the paired device with this id, from which its display name and paired id
  // are taken. The device name inside the session state plays no part in that match.
  s.session_device = kKeyA;
  s.orientation = Orientation::Landscape;
  s.others = {OtherSession{1'700'000'005'000, kKeyB, state::Starting{"Desk Tab", Link::Usb}}};
  s.max_devices = 2;

  auto cable = cable_entry("iPad", "usbmux:DMPXK2",
                           UsbState{UsbState::Kind::Failed, "the device has not allowed this computer yet"});
  cable.stream_label = "usbmux DMPXK2";
  cable.usb_serial = "DMPXK2";
  auto wifi = network_entry("Kitchen iPad", "iPad Pro", 0x1a2b);
  wifi.panel = devices::Panel{2732, 2048, 120'000};
  wifi.battery = 80;
  wifi.address = IpAddr::v4(192, 0, 2, 20);
  // The top bit of this id is set, so it would turn negative if it passed through a signed 64-bit
  // number on its way to hex.
  auto pixel = network_entry("Pixel Tablet", "Pixel Tablet", 0xfedcba9876543210);
  pixel.panel = devices::Panel{2560, 1600, 60'000};
  pixel.battery = 45;
  pixel.address = IpAddr::v4(192, 0, 2, 31);
  s.devices = {cable, wifi, pixel};

  s.input_allowed = true;
  s.pairing = PairingView{"482 913", "Pixel Tablet"};

  auto kitchen = paired_device(kKeyA, "Kitchen iPad");
  kitchen.fingerprint = "1a2b-3c4d-5e6f-7081";
  kitchen.profile.nickname = "Kitchen";
  kitchen.profile.favorite = true;
  kitchen.profile.decoders = CodecSet::of({Codec::H264, Codec::Hevc});
  // These two values put the cable and the Wi-Fi entry into one row: the discovery id equals the
  // Wi-Fi entry's key, and the serial equals the cable's except for its letter case, which the
  // match ignores. The entries' names differ, "iPad" and "Kitchen iPad", so they could not join
  // them.
  kitchen.profile.discovery_id = 0x1a2b;
  kitchen.profile.usb_serial = "dmpxk2";
  kitchen.profile.model = "iPad Pro";
  kitchen.profile.panel = profiles::PanelSize{2732, 2048};
  kitchen.profile.last_connected = 1'700'000'000;
  kitchen.profile.last_link = Link::Wifi;
  kitchen.supported_video = std::vector{Codec::H264, Codec::Hevc};
  kitchen.orientation = Orientation::Landscape;

  auto desk = paired_device(kKeyB, "Desk Tab");
  desk.fingerprint = "9f8e-7d6c-5b4a-3928";
  desk.paired_at_unix = 1'695'000'000;
  // Chosen on purpose against the decoders two lines below, which hold H.264 alone, so this
  // device's video falls back while the choice itself stays AV1.
  desk.profile.video.codec = Codec::Av1;
  desk.profile.frame_rate.fps = 30;
  desk.profile.decoders = CodecSet::of({Codec::H264});
  desk.profile.last_connected = 1'699'990'000;
  desk.profile.last_link = Link::Usb;
  desk.supported_video = std::vector{Codec::H264};
  s.paired = {kitchen, desk};

  // Refers to the second paired device, the one starting beside the current session, so the
  // question is not about the device being streamed to.
  s.orientation_prompt = orientation::OrientationPrompt{kKeyB, "Desk Tab"};
  s.network = network::ConnectedNetwork{"Home", true, network::Category::Private};
  return s;
}

// An engine that cannot listen, and a device on the cable waited for while
// its driver installs, after its display could not be made.
Snapshot failed_engine_waiting() {
  Snapshot s;
  s.host_name = "Studio Mac";
  s.engine = app::engine::Failed{Problem(Kind::PortInUse, "TCP port 47800 is in use by another program")};
  // Holds two reasons at once, a set-up failure and a driver install. The set-up failure decides
  // the problem shown and its text becomes the detail; a cable set-up in place of the driver
  // install would win instead.
  s.session = state::Waiting{"Galaxy Tab S9", "the display could not be created", {}, Problem(Kind::UsbDriverInstalling),
                             Link::Usb};
  s.since_unix_ms = 1'700'000'100'000;
  // The backslashes of this identity must be escaped in the JSON text, which the golden comparison
  // covers. No device is paired in this snapshot, so the serial set below has nothing to match.
  auto galaxy = cable_entry("Galaxy Tab S9", R"(USB\VID_04E8&PID_6860\R52W70ABCDE)",
                            UsbState{UsbState::Kind::DriverInstalling, {}});
  galaxy.model = "SM-X710";
  galaxy.usb_serial = "R52W70ABCDE";
  s.devices = {galaxy};
  return s;
}

// The golden comparison is the strict one: it fixes key order, spacing and number form. The second
// check compares parsed values, where key order does not count and 60 equals 60.0, so it cannot
// stand in for the first.
TEST(AppStateTest, GoldenStatesByteForByteAndTheValueFormHoldsTheSame) {
  struct Case {
    const char* file;
    std::function<AppState()> state;
  };
  const Case kCases[] = {
      {"app_state_start_failure.json", [] { return AppState::start_failure("Studio Mac", "KIVORA is already running"); }},
      {"app_state_full.json", [] { return AppState::from_snapshot(full_snapshot()); }},
      {"app_state_failed_engine_waiting.json", [] { return AppState::from_snapshot(failed_engine_waiting()); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    const AppState state = c.state();
    const std::string text = json_text(state);
    // The stored files end with a newline that json_text does not write, so it is added here.
    EXPECT_EQ(text + "\n", golden(c.file));
    EXPECT_EQ(json_value(state), nlohmann::json::parse(text));
  }
}

// One snapshot change per case and what it shows, by JSON pointer.
TEST(AppStateTest, EdgeCases) {
  using nlohmann::json;
  using Change = std::function<void(Snapshot&)>;
  // Only the pointers listed in a case are compared; the rest of the record may hold anything. A
  // null expected value means that the key is present and null, not that it is absent.
  struct Case {
    const char* name;
    Change change;
    std::vector<std::pair<const char*, json>> shows;
  };
  // Takes millihertz like the snapshot does: 59'940 must appear as 59.94 in the stream but as 60
  // Hz in the session's line.
  const auto stream_at = [](std::uint32_t millihertz, std::optional<LiveNumbers> live) {
    return state::Streaming{"Tab", live, StreamInfo{millihertz, 1920, 1080, Codec::H264}, Link::Wifi};
  };
  const auto device = [](std::vector<DeviceEntry> entries) {
    // Captures a copy, because the returned function runs in the loop at the end, long after this
    // helper's parameter is gone. The helpers below do the same.
    return [entries](Snapshot& s) { s.devices = entries; };
  };
  const auto paired_choosing = [](std::optional<Codec> video, std::optional<CodecSet> decoders) {
    // An empty video choice means automatic, and empty decoders mean that the device never
    // reported them. Neither counts as a fallback; that takes a chosen codec and a reported set
    // without it.
    return [=](Snapshot& s) {
      auto p = paired_device(kKeyA, "Tab");
      p.profile.video.codec = video;
      p.profile.decoders = decoders;
      s.paired = {p};
    };
  };
  // Lets the two reasons for waiting be set apart from each other, so the cases can show which one
  // wins: a cable set-up comes before a set-up failure, and that comes before a driver install.
  const auto waiting = [](std::optional<std::string> setup_failure, Kind kind) {
    return [=](Snapshot& s) {
      s.session = state::Waiting{"Tab", setup_failure, {}, Problem(kind), Link::Usb};
      s.since_unix_ms = 1;
    };
  };
  // The two cable states differ in whether a connection can be started: a ready cable can connect,
  // while one whose link is already open cannot and offers the action "none".
  const auto usb_ready = UsbState{UsbState::Kind::Ready, {}};
  const auto link_open = UsbState{UsbState::Kind::CableLinkOpen, {}};
  // One paired device reached over each entry given.
  const auto one_row = [](std::vector<DeviceEntry> entries) {
    return [entries](Snapshot& s) {
      // Matches the Wi-Fi entry by discovery id 1 and both cables by serial, "ab12" against their
      // "AB12". Without this paired device the same entries would stay in separate rows.
      auto p = paired_device(kKeyA, "Tab");
      p.profile.discovery_id = 1;
      p.profile.usb_serial = "ab12";
      s.paired = {p};
      s.devices = entries;
    };
  };
  auto near_cable = cable_entry("Tab", "usbmux:AB12", link_open);
  near_cable.usb_serial = "AB12";
  // Has another identity than the first cable but the same serial, so the two share a row and
  // still keep a connect id each.
  auto other_cable = cable_entry("Tab", R"(USB\VID_18D1\AB12)", link_open);
  other_cable.usb_serial = "AB12";
  // Can connect where the cable cannot. Given after the cable, it therefore supplies the row's own
  // id, link and detail, while the list of connections keeps the given order with the cable first.
  auto near_wifi = network_entry("Tab", "", 1);
  near_wifi.address = IpAddr::v4(192, 0, 2, 7);

  // Expected values at the limits: a maximum of 0 is raised to 1, and 2^40 is held at 4294967295,
  // the largest 32-bit value. Plain truncation of 2^40 would give 0 instead.
  const Case kCases[] = {
      {"a maximum of 0 shows 1", [](Snapshot& s) { s.max_devices = 0; }, {{"/maxDevices", 1}}},
      {"a maximum past 32 bits is cut", [](Snapshot& s) { s.max_devices = 1ull << 40; },
       {{"/maxDevices", 4294967295u}}},
      {"discovery id 1 fills 16 digits", device({network_entry("Tab", "", 1)}),
       {{"/devices/0/id", "connect:net:0000000000000001"}}},
      {"an id with the top bit set", device({network_entry("Tab", "", 0x8000000000000001)}),
       {{"/devices/0/id", "connect:net:8000000000000001"}}},
      {"the first entry that can connect is primary", one_row({near_cable, near_wifi}),
       {{"/devices/0/id", "connect:net:0000000000000001"},
        {"/devices/0/link", "wifi"},
        {"/devices/0/detail", "192.0.2.7"},
        {"/devices/0/canConnect", true},
        {"/devices/0/connections/0/id", "connect:usb:usbmux:AB12"},
        {"/devices/0/connections/0/action", "none"},
        {"/devices/0/connections/1/id", "connect:net:0000000000000001"},
        {"/devices/0/pairedId", "forget:" + kKeyA}}},
      {"a row that cannot connect shows its first entry", one_row({near_cable, other_cable}),
       {{"/devices/0/id", "connect:usb:usbmux:AB12"},
        {"/devices/0/canConnect", false},
        {"/devices/0/action", "none"},
        {"/devices/0/connections/1/id", R"(connect:usb:USB\VID_18D1\AB12)"}}},
      {"an unpaired device on two links has two rows", device({near_cable, near_wifi}),
       {{"/devices/0/connections/0/id", "connect:usb:usbmux:AB12"},
        {"/devices/1/connections/0/id", "connect:net:0000000000000001"},
        {"/devices/1/pairedId", nullptr}}},
      {"an unknown cable failure asks for the prompt",
       device({cable_entry("Tab", "SER1", UsbState{UsbState::Kind::Failed, "odd failure"})}),
       {{"/devices/0/problem", "odd failure"},
        {"/devices/0/usbProblem", {{"kind", "usbPrompt"}, {"deviceIsOlder", nullptr}}},
        {"/devices/0/action", "allowOnDevice"}}},
      {"a ready cable shows no problem", device({cable_entry("Tab", "SER1", usb_ready)}),
       {{"/devices/0/problem", nullptr}, {"/devices/0/usbProblem", nullptr}, {"/devices/0/canConnect", true}}},
      {"the device is older",
       [](Snapshot& s) { s.session = state::Failed{"Tab", Problem::version_mismatch(true)}; },
       {{"/session/problem/deviceIsOlder", true}}},
      {"this computer is older",
       [](Snapshot& s) { s.session = state::Failed{"Tab", Problem::version_mismatch(false)}; },
       {{"/session/problem/deviceIsOlder", false}}},
      {"any other problem has no flag", [](Snapshot& s) { s.session = state::Failed{"Tab", Problem(Kind::Busy)}; },
       {{"/session/problem/deviceIsOlder", nullptr}}},
      {"59.94 Hz is shown unrounded, named 60 in the line", [&](Snapshot& s) { s.session = stream_at(59'940, {}); },
       {{"/session/stream/frameRate", 59.94},
        {"/session/stream/codec", "H.264"},
        {"/session/line", "Streaming to Tab by Wi-Fi: H.264 1920x1080 at 60 Hz"},
        {"/session/live", nullptr}}},
      {"live numbers without a latency",
       [&](Snapshot& s) { s.session = stream_at(60'000, LiveNumbers{60, 4.8, std::nullopt}); },
       {{"/session/live", {{"framesPerSecond", 60.0}, {"megabitsPerSecond", 4.8}, {"hostLatencyMs", nullptr}}},
        {"/session/stream/frameRate", 60.0}}},
      {"a current failed session cannot be disconnected; another can",
       [](Snapshot& s) {
         // Both sessions fail in the same way, so the different canDisconnect values come only
         // from their places: the current one offers nothing to end, the one beside it still does.
         s.session = state::Failed{"Tab", Problem(Kind::NoAnswer)};
         s.others = {OtherSession{5, kKeyB, state::Failed{"Pad", Problem(Kind::NoAnswer)}}};
       },
       {{"/session/canDisconnect", false}, {"/otherSessions/0/canDisconnect", true}}},
      {"an idle session cannot be disconnected and shows nothing", [](Snapshot&) {},
       {{"/session/canDisconnect", false}, {"/session/since", nullptr}, {"/session/displayName", nullptr}}},
      {"a codec the decoders lack falls back", paired_choosing(Codec::Av1, CodecSet::of({Codec::H264, Codec::Hevc})),
       {{"/paired/0/videoFallsBack", true}, {"/paired/0/video", "av1"}}},
      {"automatic never falls back", paired_choosing(std::nullopt, CodecSet::of({Codec::H264, Codec::Hevc})),
       {{"/paired/0/videoFallsBack", false}}},
      {"decoders never reported", paired_choosing(Codec::Av1, std::nullopt),
       {{"/paired/0/supportedVideo", nullptr}, {"/paired/0/videoFallsBack", false}}},
      {"a set-up failure outranks the driver install", waiting("no display", Kind::UsbDriverInstalling),
       {{"/session/problem/kind", "setupFailed"}, {"/session/detail", "no display"}}},
      {"a driver install while waiting", waiting(std::nullopt, Kind::UsbDriverInstalling),
       {{"/session/problem/kind", "usbDriverInstalling"}, {"/session/detail", nullptr}}},
      {"a cable set-up outranks a set-up failure", waiting("no display", Kind::UsbCableSetup),
       {{"/session/problem/kind", "usbCableSetup"}, {"/session/detail", "no display"}}},
      {"waiting without an answer shows no problem", waiting(std::nullopt, Kind::NoAnswer),
       {{"/session/problem", nullptr}, {"/session/link", "usb"}}},
      {"a mirroring engine carries the missing driver",
       [](Snapshot& s) { s.engine = app::engine::Ready{true, "no virtual displays"}; },
       {{"/engine/mode", "mirror"},
        {"/engine/note", "no virtual displays"},
        {"/engine/line", "Mirroring the main display: no virtual displays"},
        {"/engine/problem", {{"kind", "driverMissing"}, {"deviceIsOlder", nullptr}}}}},
      {"a failed engine names the device generically",
       [](Snapshot& s) { s.engine = app::engine::Failed{Problem(Kind::NoAnswer)}; },
       {{"/engine/note", "the device did not answer. Open KIVORA on it, and keep it on the same network as this "
                         "computer."},
        {"/engine/problem/kind", "noAnswer"}}},
      {"reconnecting tells an own-text problem by its message",
       [](Snapshot& s) {
         // The problem carries its own text, and that text is what the detail shows.
         s.session = state::Reconnecting{"Tab", {}, Problem(Kind::Lost, "the connection was lost"), true, Link::Adb};
       },
       {{"/session/detail", "the connection was lost"}, {"/session/link", "adb"}, {"/session/problem/kind", "lost"}}},
      {"an invitation goes over the network",
       [](Snapshot& s) { s.session = state::Inviting{"Tab"}; },
       {{"/session/link", "wifi"}, {"/session/linkName", "Wi-Fi"}, {"/session/canDisconnect", true}}},
      {"the current device's paired row gives the session its name and id",
       [](Snapshot& s) {
         // The nickname "Desk" must win over the names in the paired device and the session state,
         // both "Tab". The orientation is shown here because the session's key finds this paired
         // device.
         auto p = paired_device(kKeyA, "Tab");
         p.profile.nickname = "Desk";
         s.paired = {p};
         s.session = state::Starting{"Tab", Link::Wifi};
         s.session_device = kKeyA;
         s.orientation = Orientation::Portrait;
       },
       {{"/session/displayName", "Desk"},
        {"/session/pairedId", "forget:" + kKeyA},
        {"/session/orientation", "portrait"}}},
      {"a session key that is no paired id finds nothing",
       [](Snapshot& s) {
         // The names agree but the keys do not, and only the key counts. The orientation set below
         // is then left out, and the display name falls back to the session's own device name.
         s.paired = {paired_device(kKeyA, "Tab")};
         s.session = state::Starting{"Tab", Link::Wifi};
         s.session_device = kKeyB;
         s.orientation = Orientation::Portrait;
       },
       {{"/session/pairedId", nullptr}, {"/session/orientation", nullptr}, {"/session/displayName", "Tab"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh default snapshot for each case, so no change carries over into the next one.
    Snapshot snapshot;
    c.change(snapshot);
    const auto shown = json::parse(json_text(AppState::from_snapshot(snapshot)));
    // A pointer that leads nowhere makes at() throw, which fails the test and ends it before the
    // later cases run. A missing key can therefore not pass as null.
    for (const auto& [pointer, expected] : c.shows) EXPECT_EQ(shown.at(json::json_pointer(pointer)), expected) << pointer;
  }
}

// Calls the builder directly, because the paired device and the orientation are passed in as
// arguments here. An idle state names no device, so the display name stays empty even though the
// paired device has one, while the id and the orientation still come through.
TEST(AppStateTest, AnIdleSessionOfAPairedDeviceStillNamesItsId) {
  auto paired = paired_device(kKeyA, "Tab");
  const auto view = session_view_of(state::Idle{}, std::nullopt, &paired, false, Orientation::Landscape);
  EXPECT_EQ(view.paired_id, "forget:" + kKeyA);
  EXPECT_EQ(view.orientation, "landscape");
  EXPECT_EQ(view.device, std::nullopt);
  EXPECT_EQ(view.display_name, std::nullopt);
  EXPECT_EQ(view.since, std::nullopt);
}

TEST(AppStateTest, EveryKeyIsWrittenInItsOrderWithNullsForEmptyValues) {
  // The emptiest records of each kind still carry all their keys.
  Snapshot s;
  // One device and one paired device are needed, since an empty list would have no record whose
  // keys could be read. Being unpaired by any shared id, the entry also gives a row with one
  // connection.
  s.devices = {network_entry("Tab", "", 1)};
  s.paired = {paired_device(kKeyA, "Tab")};
  const auto json = to_json(AppState::from_snapshot(s));
  // Collects the keys in the order the object holds them, so it must be given the ordered form.
  // The value from json_value sorts its keys by name and would not match.
  const auto keys = [](const Json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
  };
  using Keys = std::vector<std::string>;
  // Whole lists are compared, so an added, removed or moved key fails here and the list must be
  // changed along with the writer.
  EXPECT_EQ(keys(json), (Keys{"hostName", "engine", "session", "otherSessions", "maxDevices", "devices",
                              "inputAllowed", "pairing", "paired", "orientationPrompt", "network"}));
  EXPECT_EQ(keys(json["engine"]), (Keys{"state", "mode", "note", "line", "problem"}));
  EXPECT_EQ(keys(json["session"]), (Keys{"state", "device", "link", "linkName", "line", "detail", "problem", "stream",
                                         "live", "canDisconnect", "orientation", "displayName", "pairedId", "since"}));
  EXPECT_EQ(keys(json["devices"][0]),
            (Keys{"id", "name", "model", "link", "linkName", "detail", "batteryPercent", "panelWidth", "panelHeight",
                  "canConnect", "problem", "usbProblem", "displayName", "pairedId", "favorite", "action",
                  "connections", "fileTransferOff"}));
  EXPECT_EQ(keys(json["devices"][0]["connections"][0]),
            (Keys{"link", "linkName", "id", "action", "canConnect", "usbProblem", "fileTransferOff"}));
  EXPECT_EQ(keys(json["paired"][0]),
            (Keys{"id", "name", "fingerprint", "pairedAtUnix", "orientation", "followRotation", "displayName",
                  "nickname", "favorite", "model", "panelWidth", "panelHeight", "lastConnectedUnix", "lastLink",
                  "video", "frameRate", "supportedVideo", "videoFallsBack"}));
  // A choice that was never made is written as a word, not as null.
  EXPECT_EQ(json["paired"][0]["orientation"], "ask");
  EXPECT_EQ(json["paired"][0]["frameRate"], "auto");
}

// Covers several kinds of bad text: sequences cut short, bytes that never occur in UTF-8, a lone
// continuation byte and an overlong form. Each must be replaced before it reaches either form.
TEST(AppStateTest, TextThatIsNotUtf8IsReplacedInBothForms) {
  Snapshot s;
  s.host_name = "Mac\xC3";
  auto label = cable_entry("Tab\xFF\xFE", "usbmux:\x80", UsbState{UsbState::Kind::Failed, "bad \xE2\x82"});
  label.model = "M\xF0\x9F";
  s.devices = {label};
  s.session = state::Starting{"Pad\xC0\xAF", Link::Usb};
  const AppState state = AppState::from_snapshot(s);
  const std::string text = json_text(state);
  const auto parsed = nlohmann::json::parse(text);  // valid UTF-8, else this throws
  // EF BF BD is U+FFFD in UTF-8. The cut-off C3 gives one of them, and the two bad bytes FF FE in
  // the device's name give two.
  EXPECT_EQ(parsed["hostName"], "Mac\xEF\xBF\xBD");
  EXPECT_EQ(parsed["devices"][0]["name"], "Tab\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(parsed["devices"][0]["id"], "connect:usb:usbmux:\xEF\xBF\xBD");
  // Strings compare byte by byte, so this fails if the in-memory form keeps a raw byte that the
  // text form replaced. It also covers the model, the problem and the session's device, which have
  // no check of their own above.
  EXPECT_EQ(json_value(state), parsed);
}

}  // namespace
}  // namespace host_app::view
