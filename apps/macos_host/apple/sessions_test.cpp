// The session host end to end: the core's server on loopback serving devices
// from the device-side kit over the stand-in, what they receive decoded as a
// device would.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host_core/server.hpp"
#include "host_core/testing/code_box.hpp"
#include "host_core/testing/device_session.hpp"
#include "host_core/testing/platform.hpp"
#include "macos_host/apple/input.hpp"
#include "macos_host/apple/serve.hpp"
#include "macos_host/report.hpp"
#include "macos_host/apple/testing/apple_test.hpp"
#include "macos_host/apple/testing/pictures.hpp"
#include "macos_host/testing/decoder.hpp"
#include "macsim/control.hpp"

namespace macos_host::apple::serve {
namespace {

using namespace std::chrono_literals;
using host_core::testing::DeviceIntro;
using host_core::testing::DeviceSession;
using transport::net::IpAddr;
using transport::net::SocketAddr;
using transport::secure::keys::Identity;
namespace msg = protocol::control;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Builds the Hello a test device introduces itself with: a 60 Hz panel (60000 mHz) of the given
// size. The result of CodecSet::of is dereferenced unchecked, so callers must pass a list it
// accepts.
msg::Hello hello_for(std::uint16_t width, std::uint16_t height, std::vector<protocol::Codec> decoders,
                     bool wants_pointer = true) {
  msg::Hello hello;
  hello.display_width = width;
  hello.display_height = height;
  hello.refresh_millihertz = 60000;
  hello.decoders = *protocol::CodecSet::of(decoders);
  hello.wants_pointer = wants_pointer;
  return hello;
}

// Decodes H.264 alone, so a session with it must settle on H.264 whatever else the host offers.
// wants_pointer keeps its default of true, so the pointer travels apart from the video.
const msg::Hello kPad = hello_for(1024, 768, {protocol::Codec::H264});

// The identity is made once per object. A device that comes back through known() must be the same
// object that went through pair(), and tests with several devices give them their own ids.
struct Device {
  Identity identity = Identity::generate();
  std::uint64_t id = 1;
  std::string name = "Pad";
};

// Runs a whole host inside the test process. start() opens the sessions and hands over to serve(),
// which binds the server and runs it on serving_. The test's own thread then plays the device
// through pair(), known(), stream() and goodbye(), and reads what the host logged from lines_. The
// two threads share stop_, which is atomic, and served_, which sits behind served_lock_.
class SessionsTest : public testing::AppleTest {
 protected:
  void SetUp() override {
    // The process id and the test's name keep the report directories of test processes running
    // side by side apart.
    AppleTest::SetUp();
    metrics_ = fs::path(::testing::TempDir()) /
               fmt::format("serve-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Reports left by an earlier run with the same process id would otherwise be read as this
    // run's.
    fs::remove_all(metrics_);
  }
  void TearDown() override {
    // The host goes first: its threads may still write reports into metrics_ and use the simulated
    // Mac that the base class takes down.
    stop_host();
    fs::remove_all(metrics_);
    AppleTest::TearDown();
  }

  // Goes through the real command line parser, so tests see the defaults and checks a user would.
  // The first word takes the place of the program name; the extra words follow the metrics
  // directory.
  cli::ServeArgs serve_args(std::vector<std::string> more = {}) {
    std::vector<std::string> words = {"macos-host", "serve", "--metrics-dir", metrics_.string()};
    words.insert(words.end(), more.begin(), more.end());
    auto parsed = cli::Cli::parse_args(words);
    EXPECT_TRUE(parsed.ok());
    return std::get<cli::ServeArgs>(parsed->command);
  }

  std::shared_ptr<host_core::input::InputPolicy> policy(host_core::input::InputMode mode = host_core::input::InputMode::On) {
    return host_core::input::InputPolicy::create(mode);
  }

  // The session host and the server over it, serving on its own thread.
  void start(cli::ServeArgs args, host_core::stream_choice::StreamChoice choice = {}) {
    auto opened = open_sessions(std::move(args), clock_, policy());
    // A fatal assertion leaves just this helper, which is enough to keep serve() from running over
    // a null sessions_.
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    sessions_ = std::move(opened).value();
    serve(choice);
  }

  // Security is opened over a newly made keychain item on each call, so a host started a second
  // time in one test has to be paired with again.
  void serve(host_core::stream_choice::StreamChoice choice = {}) {
    const base::LogSink log = [](std::string_view line) { lines::write(line); };
    auto security = host_core::testing::open_host_security(
        {"mac", 7}, std::make_shared<host_core::testing::KeychainItem>(), base::discard_log());
    ASSERT_TRUE(security.ok());
    security_ = *security;
    // Watching starts before the serving thread does, so a pairing code cannot be shown before
    // codes_ looks for it.
    codes_.watch(*security_);
    host_core::server::ServerConfig config;
    // Port 0 lets the system pick a free port, so tests running at once do not collide; dial()
    // asks the listener which one it got.
    config.network_addr = SocketAddr{IpAddr::v4(127, 0, 0, 1), 0};
    config.retry_pause = 10ms;
    auto bound = host_core::server::Server::bind(config, security_);
    ASSERT_TRUE(bound.ok()) << bound.error().text();
    server_.emplace(std::move(bound).value().with_stream_policy(
        std::make_shared<host_core::stream_choice::FixedStream>(choice)));
    // The thread uses server_, sessions_ and stop_ through this, so all three must outlive it;
    // stop_host() joins before it resets them.
    serving_ = std::thread([this, log] {
      auto served = server_->run_concurrent(*sessions_, sessions_->max_sessions(), stop_, log);
      // Reached after run_concurrent has returned, which is why an empty served_ means the host is
      // still running.
      std::lock_guard lock(served_lock_);
      served_ = served.ok() ? "" : served.error().text();
    });
  }

  // Does nothing when no thread runs, so a test may call it before TearDown does. stop_ stays true
  // afterwards; a test that serves again has to clear it first.
  void join_serving() {
    if (serving_.joinable()) {
      stop_ = true;
      serving_.join();
    }
  }
  // The thread is joined before the server goes, and the server goes before the sessions it was
  // running over.
  void stop_host() {
    join_serving();
    server_.reset();
    sessions_.reset();
  }

  // How serving ended: "" for success; none while it runs.
  std::optional<std::string> served() {
    std::lock_guard lock(served_lock_);
    return served_;
  }

  base::Result<host_core::testing::DeviceDial, std::string> dial() {
    // The address comes from the bound listener, as the port is not known until bind.
    return host_core::testing::dial_network(server_->network_listener()->local_addr());
  }

  // A new device pairs with the code the host shows.
  base::Result<DeviceSession, std::string> pair(const Device& device, const msg::Hello& hello) {
    // The kit gets a way to dial instead of an open connection, and takes the code from codes_,
    // which serve() has set watching this host's security.
    return host_core::testing::pair_with_code([&] { return dial(); }, device.identity, device.id, device.name, codes_,
                                              hello, 10s);
  }

  // Comes back without a code, which works for an identity that this running host has already
  // paired.
  base::Result<DeviceSession, std::string> known(const Device& device, const msg::Hello& hello) {
    auto dialled = dial();
    if (!dialled.ok()) return base::Err{dialled.error()};
    DeviceIntro intro{device.id, device.name, protocol::auth::PairingMethod::NoPairing, true, nullptr};
    return DeviceSession::start(std::move(dialled).value(), device.identity, intro, hello);
  }

  // Counts frames since the session began, not from this call: after stream(d, 10), stream(d, 20)
  // waits for ten more. To wait for n new ones, pass the present size plus n.
  static bool stream(DeviceSession& device, std::size_t frames) {
    return device.pump_until([&] { return device.video().frames().size() >= frames; }, 30s);
  }

  // Says Goodbye and waits for the report.
  std::optional<Json> goodbye(DeviceSession& device) {
    // Session ids name both the log lines and the report file, so the id from the accept message
    // is the key to both.
    const std::uint32_t id = device.accept().session_id;
    EXPECT_TRUE(device.send(msg::Goodbye{msg::GoodbyeReason::Stopped}).ok());
    // The line is the signal that the file can be read; opening it right after the Goodbye would
    // race with the host's thread. Without the line within 20 s the result is empty.
    if (!lines_.wait_for([&](std::string_view l) { return l.starts_with(fmt::format("session {}: report written to", id)); }, 20s)) {
      return std::nullopt;
    }
    std::ifstream in(metrics_ / macos_host::report::file_name(id));
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
  }

  std::vector<std::string> session_lines(std::uint32_t id) const {
    std::vector<std::string> out;
    // The colon closes the id, so session 1 does not pick up the lines of session 10.
    const std::string prefix = fmt::format("session {}: ", id);
    for (auto& l : lines_.lines()) {
      // The prefix is cut off, so callers compare the text alone.
      if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
    }
    return out;
  }

  std::size_t count(const std::function<bool(const std::string&)>& match) const {
    // One snapshot is kept, because the begin and end iterators must come from the same container
    // while host threads go on adding lines.
    const auto all = lines_.lines();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), match));
  }
  // Until `n` lines match (the lines come from the host's threads).
  bool wait_count(const std::function<bool(const std::string&)>& match, std::size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The count is tested before the deadline, so a match that arrives during the last sleep still
    // counts.
    while (count(match) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Looks once and does not wait. Use it for lines that something already awaited is known to
  // follow; otherwise use wait_count or lines_.wait_for.
  bool has_line(std::string_view part) const {
    const auto all = lines_.lines();
    return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  // Meant for failure messages: the whole log tells why a session did not get where the test
  // expected.
  std::string all_lines() const {
    std::string out;
    for (auto& l : lines_.lines()) out += l + "\n";
    return out;
  }

  // Picks by position among the online virtual displays, counted from 0 in the order macsim lists
  // them. With nth 1 the first match raises seen to 1 and the second is returned; with too few
  // displays the result is empty.
  static std::optional<std::uint32_t> virtual_display_id(std::size_t nth = 0) {
    std::size_t seen = 0;
    for (const auto& d : macsim::displays()) {
      // seen++ comes last in the condition, so physical and offline displays do not use up a
      // position.
      if (d.is_virtual && d.online && seen++ == nth) return d.id;
    }
    return std::nullopt;
  }

  transport::clock::MonotonicClock clock_;
  fs::path metrics_;
  host_core::testing::CodeBox codes_;
  // Declared ahead of server_, so members destroyed in reverse order also drop the server before
  // the sessions under it.
  std::unique_ptr<Sessions> sessions_;
  std::shared_ptr<host_core::pairing::HostSecurity> security_;
  std::optional<host_core::server::Server> server_;
  // Set by the test's thread and read by the serving thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread serving_;
  std::mutex served_lock_;
  std::optional<std::string> served_;  // guarded by served_lock_
};

// Every picture at the stream's size; the share whose sample at (x, y)
// is within a tolerance of `colour`.
double share_showing(const std::vector<transport::testing::ReceivedFrame>& frames, protocol::Codec codec,
                     std::pair<int, int> size, std::pair<int, int> at, macsim::Colour colour) {
  // The decoder samples the one point asked for, so probes[0] below is that point in each picture.
  macos_host::testing::Decoder decoder(codec, {at});
  // Frames must go in from the first one on: later pictures are built on earlier ones and cannot
  // be decoded alone.
  for (const auto& f : frames) EXPECT_TRUE(decoder.send(f.data));
  const auto pictures = decoder.drain();
  // Draining flushes pictures the decoder still holds, so one picture per frame is expected.
  EXPECT_EQ(pictures.size(), frames.size());
  // The decoder yields YCbCr, so the expected colour is converted to BT.709 video range instead of
  // turning each sample back into RGB.
  const testing::YCbCr want = testing::bt709_video(colour);
  std::size_t showing = 0;
  for (const auto& p : pictures) {
    EXPECT_EQ(std::make_pair(p.width, p.height), size);
    const testing::YCbCr got{p.probes[0].y, p.probes[0].cb, p.probes[0].cr};
    // Lossy coding shifts colours a little, so samples are compared with a tolerance of 12.
    if (testing::near(got, want, 12)) ++showing;
  }
  // With no pictures the share is 0.0 instead of 0/0, so a threshold check fails plainly. With 30
  // pictures, 24 showing the colour give exactly 0.8 and 23 give about 0.77.
  return pictures.empty() ? 0.0 : static_cast<double>(showing) / static_cast<double>(pictures.size());
}

// Follows one device from its first pairing to its return: display made, picture checked, touch
// drawn, report and log compared, and the display found again.
TEST_F(SessionsTest, APairedDeviceStreamsItsOwnVirtualDisplay) {
  start(serve_args({"--monitor", "virtual"}));
  Device pad;
  auto device = pair(pad, kPad);
  ASSERT_TRUE(device.ok()) << device.error() << "\n" << all_lines();
  const std::uint32_t id = device->accept().session_id;
  // The stream has the panel's exact size because the display is created to match it, so nothing
  // is scaled.
  EXPECT_EQ(device->accept().stream_width, 1024);
  EXPECT_EQ(device->accept().stream_height, 768);
  const auto display = virtual_display_id();
  // The display already exists when pairing returns, as its size decides what the accept message
  // says.
  ASSERT_TRUE(display.has_value());
  EXPECT_TRUE(has_line(fmt::format("host: created virtual display {} (\"KIVORA - Pad\") for a 1024x768 panel", *display)));

  ASSERT_TRUE(stream(*device, 30)) << all_lines();
  const macsim::Colour own = macsim::display_colour(*display);
  // If both displays had one colour, the share below could not tell the device's own display from
  // a mirrored display 1.
  ASSERT_NE(own, macsim::display_colour(1));
  // The moving bar passes any one column now and then; the corner away from it shows the display.
  EXPECT_GE(share_showing(device->video().frames(), protocol::Codec::H264, {1024, 768}, {1000, 740}, own), 0.8);

  // A drag across the middle leaves its marks in the later pictures.
  const auto touch = [&](protocol::input::TouchPhase phase, std::uint16_t x) {
    // Positions span the 16-bit range across the picture, so 32768 is the middle: about column 512
    // and row 384 of 1024x768. The start at 26000 is about column 406.
    protocol::input::TouchFrame frame;
    frame.samples.push_back({1, {{0, phase, x, 32768, 0}}});
    return device->send(msg::ControlMessage{frame}).ok();
  };
  ASSERT_TRUE(touch(protocol::input::TouchPhase::Down, 26000));
  ASSERT_TRUE(touch(protocol::input::TouchPhase::Move, 32768));
  ASSERT_TRUE(touch(protocol::input::TouchPhase::Up, 32768));
  // Touches take effect on the host's threads, so the display's memory is watched until the mark
  // is there. Counting frames earlier could pick a picture taken before the drag.
  ASSERT_TRUE(device->pump_until(
      [&] {
        const auto fb = macsim::framebuffer(*display);
        // Pixels are four bytes in BGRA order, so offset 1 is green. For a width of 1024 this
        // reads byte (384 * 1024 + 512) * 4 + 1 = 1574913.
        return fb && fb->bgra[(384u * fb->width + 512u) * 4 + 1] == 0;  // magenta: no green
      },
      20s));
  // Taken after the mark is in the framebuffer, so twenty further frames put the newest picture
  // well past the drag even if some were already on their way.
  const std::size_t before = device->video().frames().size();
  ASSERT_TRUE(stream(*device, before + 20));
  // libavcodec wants the keyframe first: decode everything, look at the newest picture.
  macos_host::testing::Decoder decoder(protocol::Codec::H264, {{512, 384}});
  for (const auto& f : device->video().frames()) ASSERT_TRUE(decoder.send(f.data));
  const auto pictures = decoder.drain();
  ASSERT_FALSE(pictures.empty());
  const auto& mark = pictures.back().probes[0];
  EXPECT_TRUE(testing::near({mark.y, mark.cb, mark.cr}, testing::bt709_video({255, 0, 255}), 24))
      << testing::YCbCr{mark.y, mark.cb, mark.cr};

  auto report = goodbye(*device);
  ASSERT_TRUE(report.has_value()) << all_lines();
  EXPECT_EQ((*report)["role"], "host");
  EXPECT_EQ((*report)["codec"], "h264");
  EXPECT_EQ((*report)["width"], 1024);
  EXPECT_EQ((*report)["display_id"], *display);
  EXPECT_EQ((*report)["source"], "monitor");

  // The session's lines, in order.
  const auto said = session_lines(id);
  // The three touch messages counted here are the Down, Move and Up sent above.
  const std::vector<std::string> parts = {
      "over network, h264 1024x768 at 60.00 fps",
      "the mouse pointer is drawn by the device, sent apart from the video",
      "ended after ",
      "pointer on the device: ",
      "input: 3 touch and 0 pen messages; ",
      "report written to ",
  };
  // Each search starts just behind the previous match, so the parts must appear in this order
  // while other lines may stand between them. A match at index 2 makes the next search start at 3.
  std::size_t at = 0;
  for (const std::string& part : parts) {
    auto it = std::find_if(said.begin() + static_cast<std::ptrdiff_t>(at), said.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    ASSERT_NE(it, said.end()) << part << "\n" << all_lines();
    at = static_cast<std::size_t>(it - said.begin()) + 1;
  }
  EXPECT_TRUE(has_line(fmt::format("session {}: ended after", id)));
  EXPECT_TRUE(has_line("(ClientGoodbye); bitrate"));

  // The same device again gets its display back.
  auto again = known(pad, kPad);
  ASSERT_TRUE(again.ok()) << again.error();
  // The display outlives the session: it keeps its id and is found again under the same name.
  EXPECT_TRUE(has_line(fmt::format("host: reusing virtual display {} (\"KIVORA - Pad\") for a 1024x768 panel", *display)));
  ASSERT_TRUE(stream(*again, 5));
  EXPECT_TRUE(goodbye(*again).has_value());
}

// The panels differ in size, so the size check in share_showing would catch one device receiving
// the other's stream.
TEST_F(SessionsTest, TwoDevicesStreamTwoDisplaysAtOnce) {
  start(serve_args({"--monitor", "virtual", "--max-devices", "2"}));
  Device a{Identity::generate(), 1, "Left"};
  Device b{Identity::generate(), 2, "Right"};
  auto left = pair(a, kPad);
  ASSERT_TRUE(left.ok()) << left.error();
  auto right = pair(b, hello_for(800, 600, {protocol::Codec::H264}));
  ASSERT_TRUE(right.ok()) << right.error();
  ASSERT_TRUE(stream(*left, 10));
  ASSERT_TRUE(stream(*right, 10));
  // Asking the first device for ten more frames after the second has begun shows that the newcomer
  // did not stall it.
  ASSERT_TRUE(stream(*left, 20));
  // Relies on macsim listing displays in the order they were made: Left paired first, so position
  // 0 is its display. The colour checks below would expose a swap.
  const auto first = virtual_display_id(0), second = virtual_display_id(1);
  ASSERT_TRUE(first && second);
  EXPECT_GE(share_showing(left->video().frames(), protocol::Codec::H264, {1024, 768}, {1000, 740},
                          macsim::display_colour(*first)),
            0.8);
  EXPECT_GE(share_showing(right->video().frames(), protocol::Codec::H264, {800, 600}, {780, 580},
                          macsim::display_colour(*second)),
            0.8);
  auto left_report = goodbye(*left);
  auto right_report = goodbye(*right);
  ASSERT_TRUE(left_report && right_report);
  EXPECT_EQ((*left_report)["display_id"], *first);
  EXPECT_EQ((*right_report)["display_id"], *second);
  EXPECT_EQ((*right_report)["width"], 800);
  EXPECT_NE((*left_report)["session_id"], (*right_report)["session_id"]);
}

}  // namespace
}  // namespace macos_host::apple::serve

namespace macos_host::apple::serve {
namespace {

using StartTest = testing::AppleTest;

// What open_sessions says and gives for a start.
TEST_F(StartTest, StartCases) {
  // One start of the host: the words and the state of the Mac going in, the error or session limit
  // and the log lines coming out.
  struct Case {
    const char* name;
    std::vector<std::string> words;
    // Applied to a freshly restarted Mac before open_sessions runs.
    std::function<void(macsim::Control&)> mac;
    host_core::input::InputMode input;
    std::optional<std::string> error;  // the start's error text, or its success
    // Each must equal a whole logged line. Their order is not checked and further lines are
    // allowed.
    std::vector<std::string> expected_lines;
    int permission_requests;  // -1: the listing of the monitor mode asks on its own
    // Compared when the start succeeds; the failing cases put 0.
    std::size_t limit;
    std::optional<std::uint32_t> max_devices = std::nullopt;  // set past the command line's range
  };
  // AV1 needs no refusal to fail here: the successful cases below offer just hevc and h264 on the
  // same simulated Mac.
  const std::string missing_codecs =
      "no hardware encoder: av1: ";  // every reason, in probe order (checked below)
  const Case cases[] = {
      {"virtual mode without permission",
       {"--monitor", "virtual"},
       [](macsim::Control& c) { c.screen_recording = macsim::ScreenRecording::kDenied; },
       host_core::input::InputMode::On,
       error::HostError::screen_capture_not_allowed(kScreenCaptureDenied).text(),
       {},
       1,
       0},
      {"no codec passes the probe",
       {},
       [](macsim::Control& c) { c.encoder.refuse_codecs = {"avc1", "hvc1"}; },
       host_core::input::InputMode::On,
       missing_codecs,
       {"host: display 0 (id 1) is 1920x1080 pixels"},
       -1,
       0},
      {"input on without Accessibility",
       {"--max-devices", "3"},
       [](macsim::Control& c) { c.accessibility = false; },
       host_core::input::InputMode::On,
       std::nullopt,
       {"host: display 0 (id 1) is 1920x1080 pixels", "host: offering hevc, h264 (best first)",
        std::string("host: touch and pen input is on, but cannot be posted: ") + apple::input::kAccessibilityMissing},
       -1,
       3},
      {"the test pattern needs no permission at start; no devices still means one",
       {"--source", "test-pattern"},
       [](macsim::Control& c) { c.screen_recording = macsim::ScreenRecording::kDenied; },
       host_core::input::InputMode::Log,
       std::nullopt,
       {"host: streaming the test pattern (at the client's panel size, at most 1920x1080)",
        "host: offering hevc, h264 (best first)", "host: touch and pen input: log"},
       0,
       1,
       0},
      {"virtual mode",
       {"--monitor", "virtual", "--codec", "h264"},
       [](macsim::Control&) {},
       host_core::input::InputMode::Off,
       std::nullopt,
       {"host: virtual display mode: a display is created for each client's panel (encoders are probed at 2560x1600, "
        "a typical tablet panel, because the real panel is only known per session)",
        "host: offering h264 (best first)", "host: touch and pen input: off"},
       0,
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a new Mac, so neither the settings nor the permission request count of the
    // previous case carries over.
    restart_mac();
    change(c.mac);
    // Made anew for each case, so lines of an earlier start cannot satisfy this one.
    macos_host::testing::CapturedLines lines;
    // The directory need not exist, since these cases open the sessions but run none, and so write
    // no report.
    std::vector<std::string> words = {"macos-host", "serve", "--metrics-dir", "/nonexistent"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    auto parsed = cli::Cli::parse_args(words);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    cli::ServeArgs args = std::get<cli::ServeArgs>(parsed->command);
    // Set after parsing because the parser would refuse the value. This is how 0 reaches
    // open_sessions, which is expected to turn it into a limit of 1.
    if (c.max_devices) args.max_devices = *c.max_devices;
    auto opened = open_sessions(std::move(args), transport::clock::MonotonicClock(),
                                host_core::input::InputPolicy::create(c.input));
    if (c.error) {
      ASSERT_FALSE(opened.ok());
      // Compared as a prefix, so a case can give the fixed opening and leave out the detailed
      // reasons after it.
      EXPECT_TRUE(opened.error().text().starts_with(*c.error)) << opened.error().text();
    } else {
      ASSERT_TRUE(opened.ok()) << opened.error().text();
      EXPECT_EQ((*opened)->max_sessions(), c.limit);
    }
    // A negative count skips the check for the cases where listing monitors asks for permission
    // itself.
    if (c.permission_requests >= 0) {
      EXPECT_EQ(macsim::screen_capture_requests(), c.permission_requests);
    }
    const auto said = lines.lines();
    for (const std::string& want : c.expected_lines) {
      EXPECT_NE(std::find(said.begin(), said.end(), want), said.end()) << want;
    }
  }
}

// Uses default arguments, so all three codecs are probed and all three fail.
TEST_F(StartTest, EveryProbeReasonInOrder) {
  change([](macsim::Control& c) { c.encoder.refuse_codecs = {"avc1", "hvc1"}; });
  macos_host::testing::CapturedLines lines;
  auto opened = open_sessions(cli::ServeArgs{}, transport::clock::MonotonicClock(),
                              host_core::input::InputPolicy::create(host_core::input::InputMode::On));
  ASSERT_FALSE(opened.ok());
  ASSERT_EQ(opened.error().kind(), error::HostError::Kind::NoHardwareEncoder);
  const std::string& detail = opened.error().detail();
  // Later reasons are joined with a semicolon, so the separator is part of the search for hevc and
  // h264 but not for av1, which must stand at position 0.
  const auto av1 = detail.find("av1: "), hevc = detail.find("; hevc: "), h264 = detail.find("; h264: ");
  ASSERT_NE(av1, std::string::npos) << detail;
  ASSERT_NE(hevc, std::string::npos) << detail;
  ASSERT_NE(h264, std::string::npos) << detail;
  EXPECT_TRUE(av1 == 0 && av1 < hevc && hevc < h264) << detail;
  const auto said = lines.lines();
  // One line for each of the three codecs, besides the combined error.
  EXPECT_EQ(std::count_if(said.begin(), said.end(), [](const std::string& l) { return l.find(" not available (") != std::string::npos; }), 3);
}

}  // namespace
}  // namespace macos_host::apple::serve

namespace macos_host::apple::serve {
namespace {

// A session that ends in failure leaves this line from the server.
bool wait_for_session_error(const macos_host::testing::CapturedLines& lines, std::string_view part) {
  // The server's line has no number after "session", unlike the host's own "session 1: " lines, so
  // the two cannot be confused.
  return lines.wait_for([&](std::string_view l) { return l.starts_with("session: ") && l.find(part) != std::string::npos; },
                        20s);
}

// The probe at start passes and the encoder fails later, inside a session. With another codec
// left, the failing one is dropped for the rest of the run.
TEST_F(SessionsTest, AnHevcOpenFailureDropsHevcWhileH264IsOffered) {
  start(serve_args());
  ASSERT_EQ(sessions_->encoders(), (std::vector<protocol::Codec>{protocol::Codec::Hevc, protocol::Codec::H264}));
  // Changed after start(), or the probe would already have left hevc out.
  change([](macsim::Control& c) { c.encoder.refuse_codecs = {"hvc1"}; });
  Device pad;
  auto device = pair(pad, hello_for(1024, 768, {protocol::Codec::H264, protocol::Codec::Hevc}));
  ASSERT_TRUE(device.ok()) << device.error();
  // The codec is promised in the accept message before the encoder is opened, so the device still
  // hears HEVC. It wins although the device listed H.264 first.
  EXPECT_EQ(device->accept().codec, protocol::Codec::Hevc);
  ASSERT_TRUE(wait_for_session_error(lines_, "the hevc encoder failed (")) << all_lines();
  EXPECT_TRUE(has_line("); hevc is no longer offered"));
  EXPECT_EQ(sessions_->encoders(), (std::vector<protocol::Codec>{protocol::Codec::H264}));
  // The device must notice the end too, either by losing the connection or by a message.
  ASSERT_TRUE(device->pump_until([&] { return device->lost().has_value() || !device->messages().empty(); }, 10s));
  // The next session gets H.264.
  auto again = known(pad, hello_for(1024, 768, {protocol::Codec::H264, protocol::Codec::Hevc}));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->accept().codec, protocol::Codec::H264);
  ASSERT_TRUE(stream(*again, 3));
}

// The last codec: retrying twice, keeps failing from the third time, still
// offered; a healthy session of 100 frames between failures resets the count.
TEST_F(SessionsTest, TheLastCodecRetriesThenKeepsFailing) {
  // With one codec allowed there is nothing to fall back to, and the test pattern keeps displays
  // and capture out of the picture.
  start(serve_args({"--codec", "h264", "--source", "test-pattern"}));
  Device pad;
  // Affects encoders opened from now on, so it is switched between sessions.
  const auto refuse = [&](bool on) {
    change([on](macsim::Control& c) {
      c.encoder.refuse_codecs = on ? std::set<std::string>{"avc1"} : std::set<std::string>{};
    });
  };
  const auto retrying = [](const std::string& l) { return l.ends_with("); retrying"); };
  // Runs one session that is bound to fail and waits for its outcome. The first call pairs and
  // later ones come back as known; retries_before is the number of retrying lines so far, so one
  // more means this failure was logged.
  const auto fail_once = [&](bool first, std::size_t retries_before) {
    auto device = first ? pair(pad, kPad) : known(pad, kPad);
    ASSERT_TRUE(device.ok()) << device.error();
    // If the host gave up too early, the second wait still lets the helper return, and the check
    // for "keeps failing" further down reports it.
    ASSERT_TRUE(wait_count(retrying, retries_before + 1) ||
                wait_count([](const std::string& l) { return l.find("keeps failing") != std::string::npos; }, 1))
        << all_lines();
  };
  refuse(true);
  fail_once(true, 0);
  // A healthy session forgets the failure.
  refuse(false);
  {
    auto device = known(pad, kPad);
    ASSERT_TRUE(device.ok()) << device.error();
    // A little over the 100 frames after which the host counts a session as healthy.
    ASSERT_TRUE(stream(*device, 105));
    ASSERT_TRUE(goodbye(*device).has_value());
  }
  refuse(true);
  fail_once(false, 1);
  // Retrying lines so far: one before the healthy session and two after it, three in all. Without
  // the reset this would be the third failure in a row and would already end the host.
  fail_once(false, 2);  // two in a row after the reset: still retrying
  EXPECT_FALSE(has_line("keeps failing"));
  EXPECT_EQ(count(retrying), 3u);
  // The third failure in a row is the platform's error: serving ends with it.
  auto device = known(pad, kPad);
  ASSERT_TRUE(device.ok()) << device.error();
  // served_ is filled when the thread finishes, so it is read after the join.
  join_serving();
  ASSERT_TRUE(served().has_value());
  EXPECT_TRUE(served()->starts_with("no hardware encoder: the h264 encoder keeps failing: ")) << *served();
  // Giving up does not withdraw the codec: the last one stays in the list.
  EXPECT_EQ(sessions_->encoders(), (std::vector<protocol::Codec>{protocol::Codec::H264}));
}

// When virtual displays cannot work on this Mac at all, the host switches to mirroring display 0
// for all later sessions. Fitting 1920x1080 into a width of 1024 gives 1024 * 1080 / 1920 = 576
// rows, hence the 1024x576 stream.
TEST_F(SessionsTest, MissingClassesTurnEverySessionToDisplayZeroForGood) {
  start(serve_args({"--monitor", "virtual", "--max-devices", "2"}));
  // Taken away after the start, so the host finds out when the first device asks for its display.
  change([](macsim::Control& c) { c.virtual_displays.available = false; });
  EXPECT_FALSE(sessions_->mirrors_for_good());
  Device pad;
  auto device = pair(pad, kPad);
  ASSERT_TRUE(device.ok()) << device.error();
  EXPECT_TRUE(has_line("host: virtual displays are not supported on this Mac (virtual displays are not supported: "));
  EXPECT_TRUE(sessions_->mirrors_for_good());
  // The mode itself changes, so later sessions take the ordinary monitor path.
  EXPECT_EQ(sessions_->mode_kind(), Mode::Kind::Monitor);
  ASSERT_TRUE(stream(*device, 20));
  // Display 0 is 1920 x 1080, fitted into the 1024 x 768 panel.
  EXPECT_GE(share_showing(device->video().frames(), protocol::Codec::H264, {1024, 576}, {1000, 560},
                          macsim::display_colour(1)),
            0.8);
  // Even with the classes back, no second try.
  change([](macsim::Control& c) { c.virtual_displays.available = true; });
  Device other{Identity::generate(), 2, "Other"};
  auto second = pair(other, kPad);
  ASSERT_TRUE(second.ok()) << second.error();
  ASSERT_TRUE(stream(*second, 3));
  // The classes are back by now, so an empty result shows that the host did not try again.
  EXPECT_FALSE(virtual_display_id().has_value());
  // Said once for the host, not once per session.
  EXPECT_EQ(count([](const std::string& l) { return l.find("not supported on this Mac") != std::string::npos; }), 1u);
}

// In contrast to missing classes, a refused panel says nothing about the next one, so the virtual
// mode must stay on.
TEST_F(SessionsTest, APanelThePlanRefusesMirrorsDisplayZeroForThatSessionAlone) {
  start(serve_args({"--monitor", "virtual", "--max-devices", "2"}));
  Device odd{Identity::generate(), 1, "Odd"};
  auto device = pair(odd, hello_for(1, 768, {protocol::Codec::H264}));
  ASSERT_TRUE(device.ok()) << device.error() << all_lines();
  ASSERT_TRUE(stream(*device, 3));
  // The log gives the panel as 768x1 although the device reported 1x768: the longer side comes
  // first.
  EXPECT_TRUE(has_line("host: no virtual display for Odd's 768x1 panel (virtual displays are not supported: ")) << all_lines();
  EXPECT_FALSE(sessions_->mirrors_for_good());
  // Another device still gets its own display.
  Device pad{Identity::generate(), 2, "Pad"};
  auto other = pair(pad, kPad);
  ASSERT_TRUE(other.ok()) << other.error();
  ASSERT_TRUE(stream(*other, 3));
  EXPECT_TRUE(virtual_display_id().has_value());
  EXPECT_TRUE(has_line("host: created virtual display "));
}

// Without a wish for a separate pointer, the host draws it into the pattern's video. No display is
// captured, yet touches still need a target.
TEST_F(SessionsTest, TheTestPatternStreamsWithInputOnTheMainDisplay) {
  start(serve_args({"--source", "test-pattern"}));
  Device pad;
  auto device = pair(pad, hello_for(1024, 768, {protocol::Codec::H264}, false));
  ASSERT_TRUE(device.ok()) << device.error();
  ASSERT_TRUE(stream(*device, 10));
  const std::uint32_t id = device->accept().session_id;
  auto report = goodbye(*device);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ((*report)["source"], "test-pattern");
  EXPECT_EQ((*report)["monitor"], 0);
  EXPECT_EQ((*report)["display_id"], 0);
  EXPECT_TRUE(has_line(fmt::format("session {}: the mouse pointer is in the video", id)));
  EXPECT_TRUE(has_line(fmt::format("session {}: the test pattern reached frame ", id)));
  // The input rectangle is the whole main display, not the size of the pattern's stream.
  EXPECT_TRUE(has_line("input: the stream maps to the desktop rectangle at (0, 0), 1920x1080 pixels")) << all_lines();
}

// Both rounds allow up to 60 fps, so the difference comes from the rate choice: Fixed(30) gives 30
// * 1000 = 30000 mHz, while Auto keeps the panel's 60000.
TEST_F(SessionsTest, AFixedFrameRateCapsTheStreamAndTurnsLoadAdaptationOff) {
  struct Case {
    host_core::stream_choice::FrameRateChoice rate;
    std::uint32_t millihertz;
    bool device_load;
  };
  const Case cases[] = {{host_core::stream_choice::FrameRateChoice::Fixed(30), 30000, false},
                        {host_core::stream_choice::FrameRateChoice::Auto(), 60000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.millihertz);
    // Has nothing to stop in the first round. In the second it ends the previous host before its
    // members are replaced.
    stop_host();
    // The join has left this true, and a new server would stop at once.
    stop_ = false;
    start(serve_args({"--source", "test-pattern", "--max-fps", "60"}), {{}, c.rate});
    Device pad;
    auto device = pair(pad, kPad);
    ASSERT_TRUE(device.ok()) << device.error();
    EXPECT_EQ(device->accept().frame_rate_millihertz, c.millihertz);
    ASSERT_TRUE(stream(*device, 5));
    auto report = goodbye(*device);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ((*report)["frame_rate_millihertz"], c.millihertz);
    // device_load is null in the report when a fixed rate has switched load adaptation off, so
    // being present is what is compared.
    EXPECT_EQ(!(*report)["pipeline"]["device_load"].is_null(), c.device_load) << (*report)["pipeline"].dump();
  }
}

TEST_F(SessionsTest, AWaitEndsAtOnceWithWhatStoppedIt) {
  struct Case {
    const char* name;
    bool superseded;
    const char* text;
  };
  const Case kCases[] = {
      {"a newer connection took its place", true,
       "Pad's earlier connection gave way to a newer one while it waited for its display"},
      {"the host stops", false, "Pad connected while the host stops"},
  };
  // One host serves both cases: choose_source is called directly on the test's thread and leaves
  // no display behind.
  start(serve_args({"--monitor", "virtual"}));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Built by hand in place of a live connection. The last member is the flag that tells whether
    // a newer connection has taken over.
    host_core::server::ClientLink link{
        transport::secure::store::PairedPeer{"Pad", Identity::generate().public_key(), 1, 0},
        host_core::server::Peer::named("cable"),
        nullptr,
        nullptr,
        nullptr,
        0,
        false,
        host_core::server::Origin::Network,
        std::make_shared<const std::atomic<bool>>(c.superseded)};
    // Set in both cases, so the first one also shows that a newer connection is reported ahead of
    // the host stopping.
    const std::atomic<bool> stop{true};
    auto chosen = sessions_->choose_source({60000, std::nullopt, 1024, 768}, link, stop);
    ASSERT_FALSE(chosen.ok());
    EXPECT_TRUE(chosen.error().is_message());
    EXPECT_EQ(chosen.error().text(), c.text);
    // Giving up the wait must not leave a new display behind.
    EXPECT_FALSE(virtual_display_id().has_value());
  }
}

}  // namespace
}  // namespace macos_host::apple::serve

namespace macos_host::apple::serve {
namespace {

// A capture that cannot start ends that session alone, with a Goodbye, and
// gives its display back: another device of the same name takes it over.
TEST_F(SessionsTest, ACaptureThatCannotStartEndsThatSessionAlone) {
  start(serve_args({"--monitor", "virtual", "--max-devices", "3"}));
  // Named differently from the other two, so its display is not a candidate for reuse.
  Device first{Identity::generate(), 1, "Desk"};
  auto streaming = pair(first, kPad);
  ASSERT_TRUE(streaming.ok()) << streaming.error();
  ASSERT_TRUE(stream(*streaming, 5));

  // Hits captures started from now on; the first device's stream is already running.
  change([](macsim::Control& c) { c.stream.add_output_error = -3802; });
  Device second{Identity::generate(), 2, "Pad"};
  const msg::Hello small = hello_for(800, 600, {protocol::Codec::H264});
  auto failing = pair(second, small);
  // Pairing succeeds because the session is accepted before its capture starts. The failure shows
  // up afterwards in the log and as a Goodbye.
  ASSERT_TRUE(failing.ok()) << failing.error();
  ASSERT_TRUE(wait_for_session_error(lines_, "cannot start the capture: ")) << all_lines();
  ASSERT_TRUE(failing->pump_until(
      [&] {
        const auto& m = failing->messages();
        return std::any_of(m.begin(), m.end(), [](const msg::ControlMessage& x) { return std::holds_alternative<msg::Goodbye>(x); });
      },
      10s));
  // The failed session's display is still online, as the second virtual one after Desk's. Its id
  // is kept to recognise it below.
  const auto taken = virtual_display_id(1);
  ASSERT_TRUE(taken.has_value());

  // The first device streams on.
  const std::size_t before = streaming->video().frames().size();
  ASSERT_TRUE(stream(*streaming, before + 10));

  change([](macsim::Control& c) { c.stream.add_output_error.reset(); });
  // New identity and new id, same name: the display must be found by name, not by device.
  Device third{Identity::generate(), 3, "Pad"};
  auto again = pair(third, small);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(has_line(fmt::format("host: reusing virtual display {} (\"KIVORA - Pad\") for a 800x600 panel", *taken)))
      << all_lines();
  ASSERT_TRUE(stream(*again, 5));
}

}  // namespace
}  // namespace macos_host::apple::serve
