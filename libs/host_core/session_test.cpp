/*
 * Runs whole sessions against a fake capturer, encoder and power assertion while the test itself
 * plays the device. The `SessionOver` tests build a `Session`, which runs `run_session` on its own
 * thread over a `Link` (mux or TCP plus UDP); the test thread pumps the device's receiver until
 * enough frames have come, triggers an ending, and calls `finish` before it reads the report. The
 * later tests force abnormal ends, call `run_session` directly on the test thread and look at the
 * in-memory control inbox afterwards. Most checks pair the end reason in the report with the
 * `Goodbye` messages the device got, because the two have to agree.
 */
#include "host_core/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "host_core/report.hpp"
#include "host_core/test_pointer.hpp"
#include "host_core/testing/pipeline_fakes.hpp"
#include "transport/mux.hpp"
#include "transport/tcp.hpp"
#include "transport/testing/manual_clock.hpp"
#include "transport/testing/memory.hpp"
#include "transport/testing/socket_pair.hpp"
#include "transport/testing/video_receiver.hpp"
#include "transport/udp.hpp"

namespace host_core::session {
namespace {

using namespace std::chrono_literals;
using protocol::control::ControlMessage;
using protocol::control::Goodbye;
using protocol::control::GoodbyeReason;
using protocol::orientation::Orientation;
using transport::TransportError;
using transport::control::ControlChannel;
using transport::datagram::DatagramChannel;
using Kind = EndReason::Kind;

constexpr std::uint32_t kSessionId = 0x5157'0001;

// ------------------------------------------------------------------ links

// The device's end of a UDP video path: every datagram goes to the host's port.
class DeviceUdp final : public DatagramChannel {
 public:
  DeviceUdp(transport::udp::UdpSocket socket, transport::net::SocketAddr host)
      : socket_(std::move(socket)), host_(host) {}

  base::Result<void, TransportError> send(base::ByteSpan datagram) override {
    auto sent = socket_.send_to(datagram, host_);
    if (!sent.ok()) return base::Err{TransportError::io(std::move(sent).error())};
    return base::ok;
  }
  base::Result<std::optional<std::size_t>, TransportError> recv(base::MutableByteSpan buffer,
                                                                std::chrono::microseconds timeout) override {
    // The wait is raised to at least 1 ms, since a receive timeout of zero on a BSD socket means
    // waiting for ever. A call with 0 or 200 microseconds therefore waits up to 1000.
    if (auto set = socket_.set_read_timeout(std::max(timeout, std::chrono::microseconds(1000))); !set.ok())
      return base::Err{TransportError::io(std::move(set).error())};
    auto got = socket_.recv_from(buffer);
    if (!got.ok()) {
      // These kinds mean that nothing arrived, so the caller gets an empty optional and may poll
      // again. A refusal belongs here because UDP has no connection to lose: it can be the echo of
      // an earlier datagram that found no open port.
      const auto kind = got.error().kind;
      if (kind == base::IoKind::WouldBlock || kind == base::IoKind::TimedOut || kind == base::IoKind::Interrupted ||
          kind == base::IoKind::ConnectionRefused)
        return std::optional<std::size_t>{};
      return base::Err{TransportError::io(std::move(got).error())};
    }
    return std::optional<std::size_t>{got->first};
  }

 private:
  transport::udp::UdpSocket socket_;
  transport::net::SocketAddr host_;
};

enum class Carrier { Mux, Udp };

// Both ends of a session's control and video: the multiplexer over one
// stream, or TCP control beside UDP video on loopback.
struct Link {
  std::shared_ptr<ControlChannel> host_control;
  std::unique_ptr<DatagramChannel> host_video;
  std::shared_ptr<ControlChannel> device_control;
  std::unique_ptr<DatagramChannel> device_video;
  // Ends the link from the device's side in the carrier's own way: the mux closer, or a shutdown
  // of the TCP control connection.
  std::function<void()> device_hangs_up;
  // Owners without a type: a `shared_ptr<void>` still runs the deleter of the object it was made
  // from, so the link can hold whatever has to live as long as it does. The mux carrier puts the
  // host's closer here.
  std::vector<std::shared_ptr<void>> keep;
};

// Builds both ends already connected. A setup step that fails is not handled here: `value()` is
// taken straight from each result, so a test never starts on half a link.
Link make_link(Carrier carrier) {
  Link link;
  if (carrier == Carrier::Mux) {
    constexpr std::size_t kRoomy = 1 << 16;
    auto ends = transport::testing::boxed_pair().value();
    auto host = transport::mux::open_parts(std::move(ends.first), kRoomy, kRoomy).value();
    auto device = transport::mux::open_parts(std::move(ends.second), kRoomy, kRoomy).value();
    link.host_control = host.control;
    link.host_video = std::move(host.datagram);
    link.device_control = device.control;
    link.device_video = std::move(device.datagram);
    auto closer = std::make_shared<transport::mux::Closer>(device.closer);
    link.device_hangs_up = [closer] { closer->close(); };
    link.keep.push_back(std::make_shared<transport::mux::Closer>(host.closer));
    return link;
  }
  using transport::net::SocketAddr;
  auto [dialled, accepted] = transport::testing::tcp_pair().value();
  auto host_control = transport::control::TcpControl::create(std::move(accepted)).value();
  auto device_control = transport::control::TcpControl::create(std::move(dialled)).value();
  link.host_control = host_control;
  link.device_control = device_control;
  link.device_hangs_up = [device_control] { device_control->shutdown(); };
  // Port 0 lets the system pick a free port, so tests running side by side don't collide.
  auto video = transport::udp::UdpChannel::bind_host(*SocketAddr::parse("127.0.0.1:0"),
                                                     *transport::net::IpAddr::parse("127.0.0.1"))
                   .value();
  // The address has to be read before the channel is moved into the link: the port is known only
  // after binding, and `video` is null once moved from.
  const SocketAddr video_addr = video->local_addr().value();
  link.host_video = std::move(video);
  link.device_video = std::make_unique<DeviceUdp>(
      transport::udp::UdpSocket::bind(*SocketAddr::parse("127.0.0.1:0")).value(), video_addr);
  return link;
}

// ------------------------------------------------------------------ a session

class FakePower final : public power::PowerAssertion {
 public:
  explicit FakePower(bool fail = false) : fail_(fail) {}
  base::Result<void, std::string> acquire() override {
    // A failing acquire returns before the count goes up, so `acquired` counts successes.
    if (fail_) return base::Err{std::string("IOPMAssertionCreateWithName failed with IOReturn -536870201")};
    ++acquired;
    return base::ok;
  }
  void release() override { ++released; }
  // Atomic because the session's thread writes the counts while the test thread may be reading
  // them; the timeout test spins on `acquired` to learn that the session is under way.
  std::atomic<int> acquired{0};
  std::atomic<int> released{0};

 private:
  bool fail_;
};

// The accepted terms that sessions here start from. `video_port` is plain data in these tests: the
// UDP link binds a port of the system's choosing, not this one.
protocol::control::HelloAccept accept_for(bool pointer_forwarding = false) {
  protocol::control::HelloAccept a;
  a.session_id = kSessionId;
  a.video_port = 47900;
  a.stream_width = 640;
  a.stream_height = 360;
  a.frame_rate_millihertz = 60'000;
  a.orientation = {Orientation::Landscape, true};
  a.pointer_forwarding = pointer_forwarding;
  return a;
}

// A session running on its own thread against the fakes; the test plays the device.
struct Session {
  explicit Session(Carrier carrier, transport::clock::MonotonicClock session_clock = {},
                   bool pointer_forwarding = false)
      : link(make_link(carrier)),
        clock(session_clock),
        capturer(clock, testing::sleeping()),
        encoder(clock, testing::sleeping(), 3000),
        accept(accept_for(pointer_forwarding)),
        orientation(accept.orientation, [](Orientation) { return std::nullopt; }),
        device(std::move(link.device_video), kSessionId) {}

  // A failed `ASSERT` leaves the test body early with the session still running. Destroying a
  // joinable `std::thread` terminates the process, so the flag is raised first to let
  // `run_session` return, and then the thread is joined. After `finish` the thread is no longer
  // joinable and the join is skipped.
  ~Session() {
    stop.store(true);
    if (runner.joinable()) runner.join();
  }

  // Can be used once per `Session`, because the host's video channel is moved out of the link into
  // the run. The default input has its policy off and no sink.
  void start(std::unique_ptr<pointer::PointerSource> pointer = nullptr,
             input::SessionInput input = {input::InputPolicy::create(input::InputMode::Off), nullptr, nullptr, {}}) {
    // The lambda is `mutable` so that it can move its captured pointer source and input on into
    // `run_session`; without that the captures would be const and could not be given away.
    runner = std::thread([this, pointer = std::move(pointer), input = std::move(input)]() mutable {
      report = run_session<testing::TestPicture>(link.host_control, std::move(link.host_video), accept, capturer,
                                                 encoder, clock, config, stop, power, std::move(input), orientation,
                                                 std::move(pointer));
      // Raised after the report has been stored. `finish` also joins the thread before it copies
      // the report, so the test never reads one that is half written.
      done.store(true);
    });
  }

  // Plays the device until the session has returned: answers nothing, only
  // takes what arrives (and says hello on the video path first, as a device's
  // clock probes do).
  SessionReport finish(std::chrono::milliseconds within = 10s) {
    // Poll errors are dropped here, unlike in `until_frames`, because the session may close the
    // link while the device is still polling and that is a normal way to end.
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!done.load() && std::chrono::steady_clock::now() < deadline) (void)device.poll(10ms);
    EXPECT_TRUE(done.load()) << "the session did not end";
    // Matters when the deadline has passed: the failure is already recorded, and raising the flag
    // gives a stuck session a reason to return so that the join doesn't hang the test run.
    stop.store(true);
    if (runner.joinable()) runner.join();
    return report;
  }

  // Pumps the receiver until at least `n` frames in total have come, or fails after 10 seconds. A
  // failed `ASSERT` returns from this helper alone, not from the test that called it, so the
  // test's later lines still run. Such an `ASSERT` also needs the function to return void.
  void until_frames(std::size_t n) {
    (void)device.send_probe(1, 1);  // lets a UDP host learn the device's address
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (device.frames().size() < n && std::chrono::steady_clock::now() < deadline) {
      auto polled = device.poll(20ms);
      ASSERT_TRUE(polled.ok()) << polled.error();
    }
    ASSERT_GE(device.frames().size(), n);
  }

  // Everything the device got on its control channel. Where the host owes a
  // Goodbye, up to that Goodbye however long its carrier takes to deliver it
  // (the session sent it before it returned); then until the channel has been
  // quiet for a moment, so that anything sent after it shows.
  std::vector<ControlMessage> control_messages(bool goodbye_owed = true) {
    constexpr auto kQuiet = 150ms;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    std::vector<ControlMessage> got;
    bool owed = goodbye_owed;
    for (;;) {
      auto m = link.device_control->recv(kQuiet);
      // An error means the channel is gone and nothing more can come, so what was collected so far
      // is the answer, even if a `Goodbye` was still owed.
      if (!m.ok()) return got;
      if (!m->has_value()) {
        // With a `Goodbye` owed, a silent 150 ms only leads to another try, until 10 seconds are
        // up. Once it has come, `owed` is false and the next silent 150 ms ends the loop, so a
        // second `Goodbye` sent right behind the first would be in the list too.
        if (owed && std::chrono::steady_clock::now() < give_up) continue;
        return got;
      }
      if (std::holds_alternative<Goodbye>(**m)) owed = false;
      got.push_back(std::move(**m));
    }
  }

  // Members are initialised in the order they are declared, and three of them lean on it: `device`
  // takes its video end out of `link`, `orientation` reads `accept`, and the capturer and encoder
  // use `clock`. Moving one of them above what it needs would make it read an object that isn't
  // built yet.
  Link link;
  transport::clock::MonotonicClock clock;
  testing::DisplayCapturer capturer;
  testing::EchoEncoder encoder;
  protocol::control::HelloAccept accept;
  orientation::OrientationSwitch orientation;
  transport::testing::VideoReceiver device;
  SessionConfig config;
  std::atomic<bool> stop{false};
  std::shared_ptr<FakePower> power = std::make_shared<FakePower>();
  std::atomic<bool> done{false};
  SessionReport report;
  std::thread runner;
};

// Keeps order and duplicates, so comparing the result with a one-element vector checks the reason
// and also that just one `Goodbye` was sent.
std::vector<Goodbye> goodbyes(const std::vector<ControlMessage>& messages) {
  std::vector<Goodbye> g;
  for (const auto& m : messages)
    if (const auto* bye = std::get_if<Goodbye>(&m)) g.push_back(*bye);
  return g;
}

class SessionOver : public ::testing::TestWithParam<Carrier> {};

// Runs each `SessionOver` test once per carrier and puts the carrier in the test's name, so a
// failure reads as `Carriers/SessionOver.<test>/Mux` or `/Udp`.
INSTANTIATE_TEST_SUITE_P(Carriers, SessionOver, ::testing::Values(Carrier::Mux, Carrier::Udp),
                         [](const auto& info) { return info.param == Carrier::Mux ? "Mux" : "Udp"; });

TEST_P(SessionOver, FramesReachTheDeviceWithTheirCaptureTimes) {
  Session s(GetParam());
  s.start();
  s.until_frames(10);
  s.stop.store(true);
  const SessionReport r = s.finish();
  EXPECT_EQ(r.end_reason, EndReason(Kind::Stopped));
  // Capture times serve as the identity of a frame: a received frame passes if the encoder was
  // given a picture with exactly the same time. A time that was rounded or restamped on the way
  // would match nothing.
  const auto submissions = s.encoder.submissions();
  const auto& frames = s.device.frames();
  ASSERT_GE(frames.size(), 10u);
  EXPECT_TRUE(frames[0].keyframe);
  for (const auto& f : frames) {
    const bool known = std::any_of(submissions.begin(), submissions.end(),
                                   [&](const auto& sub) { return sub.capture_us == f.capture_us; });
    EXPECT_TRUE(known) << f.capture_us;
  }
  ASSERT_TRUE(r.pipeline.has_value());
  // The counts are lower bounds, because the host may have encoded and sent frames that the device
  // had not taken yet when it stopped looking.
  EXPECT_GE(r.pipeline->frames_encoded, frames.size());
  EXPECT_GE(r.sender.frames, frames.size());
  EXPECT_EQ(s.power->acquired.load(), 1);
  EXPECT_EQ(s.power->released.load(), 1);
  EXPECT_FALSE(r.keep_awake_error.has_value());
  EXPECT_FALSE(r.pointer.on_device);
}

TEST_P(SessionOver, AGoodbyeFromTheDeviceEndsItWithoutAGoodbyeBack) {
  Session s(GetParam());
  s.start();
  s.until_frames(2);
  ASSERT_TRUE(s.link.device_control->send(Goodbye{GoodbyeReason::Stopped}).ok());
  const SessionReport r = s.finish();
  EXPECT_EQ(r.end_reason, EndReason(Kind::ClientGoodbye));
  // Passes false because no `Goodbye` is owed: the helper then waits for one quiet 150 ms instead
  // of holding on for 10 seconds for a message that must not come.
  EXPECT_TRUE(goodbyes(s.control_messages(false)).empty());
}

TEST_P(SessionOver, SettingTheStopFlagEndsItWithGoodbyeStopped) {
  Session s(GetParam());
  s.start();
  s.until_frames(2);
  s.stop.store(true);
  const SessionReport r = s.finish();
  EXPECT_EQ(r.end_reason, EndReason(Kind::Stopped));
  EXPECT_EQ(goodbyes(s.control_messages()), std::vector<Goodbye>{Goodbye{GoodbyeReason::Stopped}});
}

TEST_P(SessionOver, AnOrientationRequestTellsTheDeviceThenEndsTheSession) {
  Session s(GetParam());
  s.start();
  s.until_frames(2);
  // The request is made from the test thread on the switch that was handed to the running session,
  // and this is what makes the session end.
  ASSERT_TRUE(s.orientation.request(Orientation::Portrait, false));
  const SessionReport r = s.finish();
  EXPECT_EQ(r.end_reason, EndReason(Kind::OrientationChanged));
  const auto messages = s.control_messages();
  std::optional<std::size_t> switched, bye;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (const auto* o = std::get_if<protocol::control::NewOrientation>(&messages[i])) {
      EXPECT_EQ(*o, (protocol::orientation::OrientationChoice{Orientation::Portrait, false}));
      switched = i;
    }
    if (const auto* g = std::get_if<Goodbye>(&messages[i])) {
      EXPECT_EQ(g->reason, GoodbyeReason::Stopped);
      bye = i;
    }
  }
  // Both messages must have been seen before the indexes are dereferenced. Their order is the
  // point: a device that got the `Goodbye` first would be leaving before it learned of the new
  // orientation.
  ASSERT_TRUE(switched && bye);
  EXPECT_LT(*switched, *bye);
  // The report keeps the two apart: `orientation` is the one this session ran in, Landscape as
  // accepted, and `changed_to` is the one that was asked for.
  EXPECT_EQ(r.orientation.changed_to, Orientation::Portrait);
  EXPECT_EQ(r.orientation.orientation, Orientation::Landscape);
  EXPECT_TRUE(r.orientation.follow_rotation);
}

TEST_P(SessionOver, APipelineFailureEndsItWithGoodbyePipelineFailed) {
  Session s(GetParam());
  // Set up before the thread starts, so the failure is in place when capturing begins. The test
  // doesn't call `until_frames`, since no frame can be counted on.
  s.capturer.fail_next(1, pipeline::PipelineError::capture("the display went away"));
  s.start();
  const SessionReport r = s.finish();
  EXPECT_EQ(r.end_reason, EndReason::pipeline_failed("capture failed: the display went away"));
  EXPECT_EQ(goodbyes(s.control_messages()), std::vector<Goodbye>{Goodbye{GoodbyeReason::PipelineFailed}});
  EXPECT_EQ(report::to_json(r.end_reason),
            report::Json::parse(R"({"pipeline_failed": "capture failed: the display went away"})"));
}

TEST_P(SessionOver, ADeviceThatHangsUpLosesTheSessionWithoutAGoodbye) {
  Session s(GetParam());
  s.start();
  s.until_frames(2);
  // With UDP video this shuts down the TCP control connection alone and leaves the video socket
  // open, so there the loss has to be noticed on the control side.
  s.link.device_hangs_up();
  const SessionReport r = s.finish();
  EXPECT_EQ(r.end_reason, EndReason(Kind::ControlLost));
}

TEST_P(SessionOver, ASilentDeviceTimesOutJustAfterThreeSeconds) {
  // Session time stands still unless the test moves it, so the timeout is reached without waiting
  // three real seconds. The test doesn't call `until_frames`, which would send a probe from a
  // device that is meant to be silent.
  transport::testing::ManualClock manual(1'000'000);
  Session s(GetParam(), manual.clock());
  s.start();
  while (s.power->acquired.load() == 0) std::this_thread::yield();  // the session has taken its start
  // The start was taken at 1'000'000, so the clock now reads 4'000'001 and the silence is
  // 3'000'001 microseconds, one more than the limit. Advancing before the session had read its
  // start would move the start along with the clock, and no silence would build up.
  manual.advance(3'000'001us);                                      // silent since the session started
  const SessionReport r = s.finish();
  EXPECT_EQ(r.end_reason, EndReason(Kind::ClientTimeout));
  EXPECT_EQ(goodbyes(s.control_messages()), std::vector<Goodbye>{Goodbye{GoodbyeReason::TimedOut}});
}

TEST_P(SessionOver, DeviceReportsAndThePointerAreInTheReport) {
  transport::clock::MonotonicClock clock;
  // Two things are needed for pointer data to flow: forwarding switched on in the accepted terms,
  // and a pointer source given to `start`.
  Session s(GetParam(), clock, true);
  s.start(std::make_unique<test_pointer::TestPointerSource>(640, 360, clock));
  s.until_frames(2);
  ASSERT_TRUE(s.link.device_control->send(protocol::control::DeviceHeld{Orientation::Portrait}).ok());
  // The pointer's positions travel on the video path.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (s.device.pointers().size() < 3 && std::chrono::steady_clock::now() < deadline) (void)s.device.poll(20ms);
  EXPECT_GE(s.device.pointers().size(), 3u);
  // Sent on the same channel after `DeviceHeld`, so the host has read that report by the time this
  // ends the session, and the count below can be exactly 1.
  ASSERT_TRUE(s.link.device_control->send(Goodbye{GoodbyeReason::Stopped}).ok());
  const SessionReport r = s.finish();
  EXPECT_EQ(r.orientation.device_reports, 1u);
  EXPECT_EQ(r.orientation.last_reported, Orientation::Portrait);
  EXPECT_TRUE(r.pointer.on_device);
  EXPECT_GE(r.pointer.positions_sent, 3u);
  EXPECT_GE(r.pointer.shapes_sent, 1u);
  ASSERT_TRUE(r.input.has_value());
  EXPECT_EQ(r.input->mode, input::InputMode::Off);
}

TEST_P(SessionOver, TheReportJsonHasEveryKeyInOrderWithNullsKept) {
  Session s(GetParam());
  s.start();
  s.until_frames(2);
  s.stop.store(true);
  const report::Json j = report::to_json(s.finish());
  // Keys are collected in the order the object yields them and compared as a vector, so a key that
  // is missing, added or moved fails the test. An unset value must be written as null rather than
  // left out, or its key would be missing here.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "end_reason", "duration_s", "pipeline", "sender",
                                            "bitrate_timeline", "encoded_timeline", "keep_awake_error", "input",
                                            "orientation", "pointer", "security"}));
  EXPECT_EQ(j["session_id"], kSessionId);
  EXPECT_EQ(j["end_reason"], "stopped");
  EXPECT_TRUE(j["keep_awake_error"].is_null());
  EXPECT_TRUE(j["security"].is_null());
  EXPECT_TRUE(j["pipeline"]["present_to_capture"].is_object());
  EXPECT_TRUE(j["pipeline"]["device_load"].is_object());
  EXPECT_TRUE(j["bitrate_timeline"].is_array());
  EXPECT_FALSE(j["encoded_timeline"].empty());
  EXPECT_EQ(j["pointer"]["on_device"], false);
  EXPECT_EQ(j["input"]["mode"], "off");
}

// ------------------------------------------------------------------ abnormal ends

struct MemoryLink {
  // Links the two ends in memory, without sockets. The members keep their concrete types so that a
  // test can open the device's inbox after the session has returned.
  MemoryLink() {
    auto [h, d] = transport::testing::MemoryControl::pair();
    host_control = h;
    device_control = d;
    auto [hv, dv] = transport::testing::MemoryDatagram::pair();
    host_video = std::move(hv);
    device_video = std::move(dv);
  }
  std::shared_ptr<transport::testing::MemoryControl> host_control;
  std::shared_ptr<transport::testing::MemoryControl> device_control;
  std::unique_ptr<transport::testing::MemoryDatagram> host_video;
  std::unique_ptr<transport::testing::MemoryDatagram> device_video;
};

// Taking the messages empties the inbox, so a second call would no longer see the same `Goodbye`;
// call it once, after the session has returned.
std::vector<Goodbye> goodbyes_in(transport::testing::MemoryControl& device) {
  std::vector<ControlMessage> all;
  for (auto& m : device.inbox().take_all()) all.push_back(std::move(m));
  return goodbyes(all);
}

TEST(Session, AnEncoderThatThrowsEndsTheSessionAsPanickedWithEveryThreadJoined) {
  MemoryLink link;
  transport::clock::MonotonicClock clock;
  testing::DisplayCapturer capturer(clock, testing::sleeping());
  testing::EchoEncoder encoder(clock, testing::sleeping());
  encoder.throw_on_submit();
  std::atomic<bool> stop{false};
  const auto accept = accept_for();
  const SessionReport r = run_session<testing::TestPicture>(
      link.host_control, std::move(link.host_video), accept, capturer, encoder, clock, SessionConfig{}, stop,
      std::make_shared<FakePower>(), {input::InputPolicy::create(input::InputMode::Off), nullptr, nullptr, {}},
      orientation::OrientationSwitch(accept.orientation, nullptr), nullptr);
  // The throw must not escape `run_session`. It comes back as the same text that a dropped
  // `EndOnDrop` guard leaves, and there is no pipeline report because the run never returned one.
  EXPECT_EQ(r.end_reason, EndReason::pipeline_failed("the pipeline panicked"));
  EXPECT_FALSE(r.pipeline.has_value());
  EXPECT_EQ(goodbyes_in(*link.device_control), std::vector<Goodbye>{Goodbye{GoodbyeReason::PipelineFailed}});
  EXPECT_TRUE(r.input.has_value());  // the control thread ended normally
}

TEST(Session, AControlThreadThatDiesEndsTheSessionAsControlLost) {
  MemoryLink link;
  transport::clock::MonotonicClock clock;
  testing::DisplayCapturer capturer(clock, testing::sleeping());
  testing::EchoEncoder encoder(clock, testing::sleeping());
  std::atomic<bool> stop{false};
  const auto accept = accept_for();
  // The input is on and its sink factory throws, which kills the control thread and not the
  // pipeline. With control lost, no `Goodbye` is sent.
  input::SessionInput input{input::InputPolicy::create(input::InputMode::On),
                            []() -> base::Result<std::unique_ptr<input::InputSink>, std::string> {
                              throw std::runtime_error("the injector broke");
                            },
                            nullptr,
                            {}};
  const SessionReport r =
      run_session<testing::TestPicture>(link.host_control, std::move(link.host_video), accept, capturer, encoder, clock,
                                        SessionConfig{}, stop, std::make_shared<FakePower>(), std::move(input),
                                        orientation::OrientationSwitch(accept.orientation, nullptr), nullptr);
  EXPECT_EQ(r.end_reason, EndReason(Kind::ControlLost));
  EXPECT_TRUE(goodbyes_in(*link.device_control).empty());
  EXPECT_FALSE(r.input.has_value());
  // The dead thread delivers no report of its own, so the orientation part falls back to the
  // accepted values with zero device reports, and the input part stays empty.
  EXPECT_EQ(r.orientation.orientation, Orientation::Landscape);
  EXPECT_TRUE(r.orientation.follow_rotation);
  EXPECT_EQ(r.orientation.device_reports, 0u);
  // An absent input report still becomes an object with its usual keys: the mode is null and the
  // counters are 0.
  const report::Json j = report::to_json(r.input);
  EXPECT_TRUE(j["mode"].is_null());
  EXPECT_EQ(j["ignored_while_off"], 0);
}

// The pipeline may be the first to find a hung-up device: its send fails with
// the connection closed while the control thread has not noticed yet. That is
// the device lost, as when the control or feedback thread sees it first, and
// no Goodbye goes out; other send failures stay pipeline failures.
TEST(Session, ASendThatFindsTheDeviceGoneLosesTheSessionWithoutAGoodbye) {
  struct Gone final : transport::datagram::DatagramChannel {
    explicit Gone(TransportError e) : error(std::move(e)) {}
    // Returns a copy of the stored error, so a repeated send fails in the same way.
    base::Result<void, TransportError> send(base::ByteSpan) override { return base::Err{error}; }
    base::Result<std::optional<std::size_t>, TransportError> recv(base::MutableByteSpan,
                                                                  std::chrono::microseconds timeout) override {
      // Sleeps for the whole timeout, as a silent link would. Returning at once would make a
      // thread that polls this channel spin, and returning an error could end the session before
      // the send does.
      std::this_thread::sleep_for(timeout);
      return std::optional<std::size_t>();
    }
    TransportError error;
  };
  struct Case {
    const char* what;
    TransportError error;
    EndReason reason;
    std::vector<Goodbye> goodbyes;
  };
  // Both cases fail in `send`, and the kind of error alone decides the outcome: a closed
  // connection loses the session silently, while a frame of 2000 bytes over the 1200 limit is a
  // pipeline failure that the device is told about.
  const Case kCases[] = {
      {"closed by the device", TransportError::closed(), EndReason(Kind::ControlLost), {}},
      {"another failure", TransportError::frame_too_large(2000, 1200),
       EndReason::pipeline_failed("send failed: frame of 2000 bytes cannot be sent (1..=1200)"),
       {Goodbye{GoodbyeReason::PipelineFailed}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    MemoryLink link;
    transport::clock::MonotonicClock clock;
    testing::DisplayCapturer capturer(clock, testing::sleeping());
    testing::EchoEncoder encoder(clock, testing::sleeping());
    std::atomic<bool> stop{false};
    const auto accept = accept_for();
    const SessionReport r = run_session<testing::TestPicture>(
        link.host_control, std::make_unique<Gone>(c.error), accept, capturer, encoder, clock, SessionConfig{}, stop,
        std::make_shared<FakePower>(), {input::InputPolicy::create(input::InputMode::Off), nullptr, nullptr, {}},
        orientation::OrientationSwitch(accept.orientation, nullptr), nullptr);
    EXPECT_EQ(r.end_reason, c.reason);
    EXPECT_EQ(goodbyes_in(*link.device_control), c.goodbyes);
  }
}

TEST(Session, AWorkerThatCannotStartEndsTheSessionBeforeThePipelineRuns) {
  struct Case {
    const char* name;
    int failing_start;  // 0 feedback, 1 control, 2 pointer
    const char* text;
  };
  const Case cases[] = {{"feedback", 0, "cannot start the feedback thread: no threads left"},
                        {"control", 1, "cannot start the control thread: no threads left"},
                        {"pointer", 2, "cannot start the pointer thread: no threads left"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryLink link;
    transport::clock::MonotonicClock clock;
    // Forwarding is on and a pointer source is given below, so that there is a third worker to
    // start and the last case can fail.
    const auto accept = accept_for(true);
    std::atomic<bool> stop{false};
    int starts = 0;
    detail::StartThread start = [&](std::function<void()> body) -> base::Result<std::thread, std::string> {
      // Counts the starts from 0 and refuses just the chosen one. For `control` the first call
      // compares 0 with 1 and starts a real thread, and the second compares 1 with 1 and fails.
      // The numbers in the table therefore depend on the workers starting in the order feedback,
      // control, pointer.
      if (starts++ == c.failing_start) return base::Err{std::string("no threads left")};
      return detail::start_std_thread(std::move(body));
    };
    bool pipeline_ran = false;
    detail::SessionParts parts{.control = link.host_control,
                               .video = std::move(link.host_video),
                               .accept = accept,
                               .clock = clock,
                               .config = {},
                               .stop = &stop,
                               .power = std::make_shared<FakePower>(),
                               .input = {input::InputPolicy::create(input::InputMode::Off), nullptr, nullptr, {}},
                               .orientation = orientation::OrientationSwitch(accept.orientation, nullptr),
                               .pointer = std::make_unique<test_pointer::TestPointerSource>(64, 64, clock)};
    // Calls the inner function because it takes the pipeline and the thread starter as arguments.
    // Workers already started must be ended and joined before it returns, as they would otherwise
    // outlive the locals used here.
    const SessionReport r = detail::run_session(
        std::move(parts),
        [&](pipeline::FrameSink&, const std::function<bool()>&) {
          pipeline_ran = true;
          return pipeline::PipelineRun{};
        },
        start);
    EXPECT_FALSE(pipeline_ran);
    EXPECT_EQ(r.end_reason, EndReason::pipeline_failed(c.text));
    EXPECT_FALSE(r.pipeline.has_value());
    EXPECT_FALSE(r.pointer.on_device);
    // The device is told even when the control thread is the one that could not start, so this
    // `Goodbye` can't depend on that thread.
    EXPECT_EQ(goodbyes_in(*link.device_control), std::vector<Goodbye>{Goodbye{GoodbyeReason::PipelineFailed}});
  }
}

TEST(Session, AFailedKeepAwakeIsReportedAndTheSessionStreamsAnyway) {
  MemoryLink link;
  transport::clock::MonotonicClock clock;
  testing::DisplayCapturer capturer(clock, testing::sleeping());
  testing::EchoEncoder encoder(clock, testing::sleeping());
  std::atomic<bool> stop{false};
  const auto accept = accept_for();
  // `run_session` holds the test thread until the session ends, so a second thread has to raise
  // the flag. It waits for three encoder outputs, which is what allows the check for at least 3
  // encoded frames below.
  std::thread stopper([&] {
    while (encoder.outputs() < 3) std::this_thread::sleep_for(1ms);
    stop.store(true);
  });
  const SessionReport r = run_session<testing::TestPicture>(
      link.host_control, std::move(link.host_video), accept, capturer, encoder, clock, SessionConfig{}, stop,
      std::make_shared<FakePower>(true), {input::InputPolicy::create(input::InputMode::Off), nullptr, nullptr, {}},
      orientation::OrientationSwitch(accept.orientation, nullptr), nullptr);
  stopper.join();
  EXPECT_EQ(r.end_reason, EndReason(Kind::Stopped));
  EXPECT_EQ(r.keep_awake_error, "IOPMAssertionCreateWithName failed with IOReturn -536870201");
  ASSERT_TRUE(r.pipeline.has_value());
  EXPECT_GE(r.pipeline->frames_encoded, 3u);
}

TEST(Session, TheClientTimeoutIsStrictlyLongerThanTheLimit) {
  struct Case {
    std::uint64_t now_us;
    std::optional<std::uint64_t> last_heard_us;
    bool timed_out;
  };
  // Silence is counted from the last message, or from the session's start, 0 here, if there was
  // none. For example, 4'000'000 - 1'000'000 is exactly the limit and passes, and one microsecond
  // more times out. In the last row the device was heard at 900, after the `now` of 500: a plain
  // unsigned subtraction would wrap to a huge silence, so this case must count as none.
  const Case cases[] = {
      {3'000'000, std::nullopt, false},
      {3'000'001, std::nullopt, true},
      {4'000'000, 1'000'000, false},
      {4'000'001, 1'000'000, true},
      {500, 900, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::client_timed_out(c.now_us, c.last_heard_us, 0, 3s), c.timed_out) << c.now_us;
}

TEST(Session, TheFirstEndReasonWins) {
  Ending e;
  EXPECT_FALSE(e.is_set());
  EXPECT_EQ(e.reason(), std::nullopt);
  e.set(Kind::ClientGoodbye);
  e.set(EndReason::pipeline_failed("later"));
  EXPECT_TRUE(e.is_set());
  EXPECT_EQ(e.reason(), EndReason(Kind::ClientGoodbye));
  // The guard goes out of scope with no reason set, as it would when an exception unwinds the
  // pipeline's thread, and it must leave a reason behind so that the session still ends.
  auto shared = std::make_shared<Ending>();
  { EndOnDrop guard(shared); }
  EXPECT_EQ(shared->reason(), EndReason::pipeline_failed("the pipeline panicked"));
}

TEST(SessionWarmup, AnswersProbesUntilFinishedAndGivesTheChannelBack) {
  auto [host, device_end] = transport::testing::MemoryDatagram::pair();
  transport::testing::VideoReceiver device(std::move(device_end), kSessionId);
  auto warmup = SessionWarmup::start(std::move(host), kSessionId, transport::clock::MonotonicClock{});
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(device.send_probe(i, 1000 + i).ok());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (device.echoes().size() < 3 && std::chrono::steady_clock::now() < deadline) (void)device.poll(20ms);
  EXPECT_EQ(device.echoes().size(), 3u);
  auto channel = std::move(warmup).finish();
  // `std::move` above is only a cast that allows `finish` to be called; the object itself is still
  // there and can be asked for its count. Reading it after `finish` has joined the thread gives
  // the final number.
  EXPECT_EQ(warmup.ping_count(), 3u);  // counted once its answer went out; final after the join
  ASSERT_NE(channel, nullptr);
  // The channel works after the hand-back.
  ASSERT_TRUE(channel->send(base::Bytes{1, 2, 3}).ok());
}

}  // namespace
}  // namespace host_core::session
