/*
 * Tests the observing wrappers around a streaming session at three depths: the control and video
 * channels joined to in-memory ends, whole sessions over a host whose answers are scripted, and a
 * real server on the loopback address. What the wrappers report lands in a Recorder, which the
 * tests read afterwards or wait on. Stop flags, the goodbye flag and the agreed stream data are
 * shared with the wrappers, so a test drives a session by setting a flag or sending a message from
 * the device's end. Stream measurements run on a manual clock, except in the server tests, which
 * use the monotonic one.
 */
#include "host_app/observe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "base/gcc_false_positive.hpp"
#include "host_app/testing/files.hpp"
#include "host_core/testing/device_session.hpp"
#include "host_core/testing/platform.hpp"
#include "host_core/testing/test_host.hpp"
#include "protocol/video.hpp"
#include "transport/testing/manual_clock.hpp"
#include "transport/testing/memory.hpp"

namespace host_app::observe {
namespace {

using namespace std::chrono_literals;
using host_core::server::ClientLink;
using host_core::server::ConcurrentHost;
using host_core::server::GreetedClient;
using host_core::server::Origin;
using host_core::server::Panel;
using host_core::server::Peer;
using host_core::server::SessionError;
using host_core::server::SessionResult;
using host_core::server::SourceChoice;
using protocol::Codec;
using protocol::orientation::Orientation;
using transport::net::IpAddr;
using transport::net::SocketAddr;
using transport::secure::keys::Identity;
using transport::testing::ManualClock;
using transport::testing::MemoryControl;
using transport::testing::MemoryDatagram;
namespace msg = protocol::control;
namespace video = protocol::video;

// ---- what the observation reports ----

struct Starting {
  std::string peer;
  Origin origin;
  // Shared so that a Starting can be copied out of the Recorder. The copies point to one handle,
  // so calling end_by_user through a copy acts on the same session.
  std::shared_ptr<SessionHandle> handle;
};
struct Streaming {
  PublicKey key;
  std::uint64_t session;
  StreamInfo stream;
};
struct Live {
  PublicKey key;
  std::uint64_t session;
  LiveNumbers numbers;
};
struct Ended {
  PublicKey key;
  std::uint64_t session;
  // True when the goodbye was received from the device. A goodbye sent to the device by
  // end_by_user leaves it false.
  bool said_goodbye;
  // Empty after a normal end or the device's goodbye, otherwise a text such as "no display" or
  // "turning to portrait".
  std::optional<std::string> detail;
};
struct SetupFailed {
  PublicKey key;
  std::string reason;
};
using Event = std::variant<Starting, Streaming, Live, Ended, SetupFailed>;

// Keeps every event, from any thread, and lets a test wait for one.
class Recorder final : public SessionEvents {
 public:
  void starting(Peer peer, Origin origin, SessionHandle handle) override {
    add(Starting{peer.text(), origin, std::make_shared<SessionHandle>(std::move(handle))});
  }
  void streaming(const PublicKey& key, std::uint64_t session, StreamInfo stream) override {
    add(Streaming{key, session, stream});
  }
  void live(const PublicKey& key, std::uint64_t session, LiveNumbers numbers) override {
    add(Live{key, session, numbers});
  }
  void ended(const PublicKey& key, std::uint64_t session, bool said_goodbye,
             std::optional<std::string> detail) override {
    add(Ended{key, session, said_goodbye, std::move(detail)});
  }
  void setup_failed(const PublicKey& key, std::string reason) override { add(SetupFailed{key, std::move(reason)}); }

  // Copies the matching events out under the lock, in the order they came, so the result stays
  // valid while other threads add more. It does not wait: an empty vector means that none has come
  // so far.
  template <class E>
  std::vector<E> all() const {
    std::lock_guard lock(mutex_);
    std::vector<E> out;
    for (const auto& e : events_) {
      if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }
  // The first event of kind E that `match` accepts, once it came.
  template <class E>
  std::optional<E> wait_for(std::function<bool(const E&)> match = [](const E&) { return true; },
                            std::chrono::seconds limit = 20s) const {
    std::unique_lock lock(mutex_);
    std::optional<E> found;
    // The predicate runs once before the first sleep and again after each wake-up, and scans from
    // the oldest event. An event that came before the call is therefore found at once, and a
    // wake-up for another kind of event just goes back to sleep.
    added_.wait_for(lock, limit, [&] {
      for (const auto& e : events_) {
        // The match function runs while the mutex is held, so it must not call back into this
        // Recorder: the mutex is not recursive and the thread would block on itself.
        if (const auto* x = std::get_if<E>(&e); x && match(*x)) {
          found = *x;
          return true;
        }
      }
      return false;
    });
    // Still empty if the limit passed without a match, so callers check it before use.
    return found;
  }

  // Whether `n` events of kind E came.
  template <class E>
  bool wait_for_count(std::size_t n, std::chrono::seconds limit = 20s) const {
    // Counts from the Recorder's creation, not from this call. A test that runs several cases on
    // one Recorder has to add the events of the earlier cases to n.
    std::unique_lock lock(mutex_);
    return added_.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [](const Event& e) {
               return std::holds_alternative<E>(e);
             })) >= n;
    });
  }

 private:
  void add(Event event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a mutex
    // that is still held. All waiters are woken because they may wait for different kinds.
    added_.notify_all();
  }

  // Mutable so that the const readers can lock it and wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<Event> events_;  // guarded by mutex_
};

// ---- datagrams ----

base::Bytes encoded(video::DatagramBody body) {
  base::Bytes out;
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot be
  // used in a function that returns one.
  EXPECT_TRUE(video::encode_datagram(video::Datagram{7, std::move(body)}, out).ok());
  return out;
}

// A whole fragment datagram of `size` bytes.
base::Bytes fragment(std::uint32_t frame, std::uint16_t index, std::uint16_t count, std::uint64_t capture_us,
                     std::size_t size = 1000) {
  // Static, because the fragment refers to these bytes through a span instead of owning them.
  static const std::vector<std::uint8_t> payload(video::kMaxFragmentPayload, 0x5a);
  // The header is taken off so that the encoded datagram, not the payload, has the requested size.
  // That is why 10 fragments of 1000 count as 10,000 bytes. The size must be at least the
  // header's, or the unsigned subtraction wraps, and at most the header plus kMaxFragmentPayload.
  const std::span<const std::uint8_t> bytes(payload.data(), size - video::kFragmentHeaderSize);
  return encoded(video::Fragment{frame, index == 0, capture_us, index, count, bytes});
}

base::Bytes parity() {
  static const std::vector<std::uint8_t> payload(video::kMaxFragmentPayload, 0);
  return encoded(video::Parity{1, 10, 0, 10, 0, payload});
}

base::Bytes pointer() { return encoded(video::Pointer{1, 5, true, 2, 100, 200}); }
base::Bytes clock_echo() { return encoded(video::ClockEcho{1, 2, 3, 4}); }

msg::HelloAccept hello_accept() {
  msg::HelloAccept accept;
  accept.session_id = 7;
  accept.video_port = 5000;
  accept.codec = Codec::Hevc;
  accept.stream_width = 2732;
  accept.stream_height = 2048;
  accept.frame_rate_millihertz = 59'940;
  return accept;
}

// ---- the channels of one session, in memory ----

class ChannelsTest : public ::testing::Test {
 protected:
  // Builds both wrappers over in-memory pairs and keeps the device's ends. The control and video
  // wrappers share agreed_, which is how a HelloAccept sent on one channel lets the other report
  // the stream.
  ChannelsTest() {
    auto [control, device_control] = MemoryControl::pair();
    device_control_ = device_control;
    observed_control_ = std::make_shared<ObservedControl>(control, said_goodbye_, agreed_);
    auto [video_channel, device_video] = MemoryDatagram::pair();
    device_video_ = std::move(device_video);
    // Taken before video_channel is moved into the wrapper, as the pointer is empty afterwards.
    // The shared counter stays readable through this copy.
    host_confirmations_ = video_channel->confirmations();
    video_ = std::make_unique<ObservedVideo>(ObservedVideo::Parts{
        .key = key_,
        .inner = std::move(video_channel),
        .session = 41,
        .events = events_,
        .app_stop = app_stop_,
        .session_stop = session_stop_,
        .agreed = agreed_,
        .clock = clock_.clock(),
    });
  }

  // A fatal failure here leaves this helper only; the calling test carries on with its next
  // statement.
  void send(const base::Bytes& datagram) { ASSERT_TRUE(video_->send(datagram).ok()); }

  // Starts at one second, in microseconds, so that capture times can lie before now without going
  // below zero.
  ManualClock clock_{1'000'000};
  const PublicKey key_ = Identity::generate().public_key();
  const std::shared_ptr<Recorder> events_ = std::make_shared<Recorder>();
  // The application's flag and the session's flag are separate objects. The video wrapper carries
  // the first over to the second, and the tests look at the second.
  const std::shared_ptr<std::atomic<bool>> app_stop_ = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<std::atomic<bool>> session_stop_ = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<std::atomic<bool>> said_goodbye_ = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<Agreed> agreed_ = std::make_shared<Agreed>();
  std::shared_ptr<MemoryControl> device_control_;
  std::shared_ptr<ObservedControl> observed_control_;
  std::unique_ptr<MemoryDatagram> device_video_;
  std::shared_ptr<std::atomic<int>> host_confirmations_;
  std::unique_ptr<ObservedVideo> video_;
};

// The report needs both a sent HelloAccept and a video fragment after it. Later fragments and a
// repeated HelloAccept must not cause a second report.
TEST_F(ChannelsTest, StreamingIsToldOnceAtTheFirstFragmentAfterTheHelloAccept) {
  send(fragment(1, 0, 1, 0));
  EXPECT_TRUE(events_->all<Streaming>().empty()) << "a fragment before the HelloAccept";

  ASSERT_TRUE(observed_control_->send(hello_accept()).ok());
  for (const auto& other : {parity(), pointer(), clock_echo()}) send(other);
  EXPECT_TRUE(events_->all<Streaming>().empty()) << "only a video fragment starts the stream";

  send(fragment(2, 0, 2, 0));
  send(fragment(2, 1, 2, 0));
  ASSERT_TRUE(observed_control_->send(hello_accept()).ok());
  send(fragment(3, 0, 1, 0));

  const auto told = events_->all<Streaming>();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].key, key_);
  EXPECT_EQ(told[0].session, 41u);
  EXPECT_EQ(told[0].stream, (StreamInfo{59'940, 2732, 2048, Codec::Hevc}));
  // Everything reached the device unchanged.
  EXPECT_EQ(device_video_->inbox()->size(), 7u);
  EXPECT_EQ(device_control_->inbox().size(), 2u);
}

TEST_F(ChannelsTest, StreamingIsToldEvenWhenThatFirstSendFails) {
  ASSERT_TRUE(observed_control_->send(hello_accept()).ok());
  // Closing the inbox makes the device's end refuse datagrams, so the send fails although the
  // fragment itself is valid. The report must not depend on the result of that send.
  device_video_->inbox()->close();
  EXPECT_FALSE(video_->send(fragment(1, 0, 1, 0)).ok());
  EXPECT_EQ(events_->all<Streaming>().size(), 1u);
}

TEST_F(ChannelsTest, AFailedHelloAcceptRecordsNothing) {
  // With the device's end closed the HelloAccept fails, so there is no agreed stream, and the
  // fragment that follows has nothing to report.
  device_control_->close();
  EXPECT_FALSE(observed_control_->send(hello_accept()).ok());
  send(fragment(1, 0, 1, 0));
  EXPECT_TRUE(events_->all<Streaming>().empty());
}

// The numbers are divided by the time that really passed, not by a nominal second. Reports come
// out of a send, so a period ends at the first datagram sent once a second or more has gone by.
TEST_F(ChannelsTest, LiveNumbersOfEachPeriodFromTheInjectedClock) {
  ASSERT_TRUE(observed_control_->send(hello_accept()).ok());
  // 75 frames of 10 fragments of 1000 bytes, each captured 5 ms before it
  // goes, all within the first second.
  for (std::uint32_t frame = 0; frame < 75; ++frame) {
    // Frames are 10 ms apart, so the last goes at 1'000'000 + 74 * 10'000 = 1'740'000, which is
    // 0.74 s into the period and too early for a report.
    clock_.set_us(1'000'000 + frame * 10'000);
    for (std::uint16_t i = 0; i < 10; ++i) send(fragment(frame, i, 10, clock_.now_us() - 5'000));
    // Parity and pointer datagrams are mixed in to show that they add neither frames nor bytes to
    // the numbers below.
    send(parity());
    send(pointer());
  }
  EXPECT_TRUE(events_->all<Live>().empty()) << "less than a second";

  // The period is now 1.25 s long. The parity datagram adds nothing to it but triggers the report.
  clock_.set_us(2'250'000);
  send(parity());
  auto live = events_->all<Live>();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].session, 41u);
  // 75 frames / 1.25 s = 60 frames per second.
  EXPECT_DOUBLE_EQ(live[0].numbers.frames_per_second, 60.0);
  // 75 * 10 * 1000 bytes = 750,000 bytes, or 6,000,000 bits; over 1.25 s that is 4.8 megabits per
  // second.
  EXPECT_DOUBLE_EQ(live[0].numbers.megabits_per_second, 4.8);
  ASSERT_TRUE(live[0].numbers.host_latency_ms.has_value());
  EXPECT_DOUBLE_EQ(*live[0].numbers.host_latency_ms, 5.0);

  // A period with fragments but no whole frame.
  for (std::uint16_t i = 0; i < 3; ++i) send(fragment(80, i, 10, 0));
  // Exactly one second after the previous report at 2'250'000, which is where the new period
  // began.
  clock_.set_us(3'250'000);
  send(pointer());
  live = events_->all<Live>();
  ASSERT_EQ(live.size(), 2u);
  // Fragments 0 to 2 of 10 give 3000 bytes, or 0.024 megabits, in one second. The last fragment is
  // missing, so there is no frame, and without a frame the latency is absent, not zero.
  EXPECT_EQ(live[1].numbers, (LiveNumbers{0.0, 3 * 1000 * 8 / 1e6, std::nullopt}));
  EXPECT_EQ(events_->all<Streaming>().size(), 1u);
}

// Four seconds pass between the two failed sends, long enough for a report, yet none may come. A
// report of zeros would look like a live stream.
TEST_F(ChannelsTest, AFailedSendIsNotCounted) {
  device_video_->inbox()->close();
  EXPECT_FALSE(video_->send(fragment(1, 0, 1, 0)).ok());
  clock_.set_us(5'000'000);
  EXPECT_FALSE(video_->send(fragment(1, 0, 1, 0)).ok());
  EXPECT_TRUE(events_->all<Live>().empty()) << "a stalled stream posts nothing";
}

// Checks the counter alone, with a period that starts at 0 and one datagram sent at exactly one
// second, so that the expected rates equal the plain counts.
TEST(LiveCounterTest, WhatEachDatagramCounts) {
  struct Case {
    const char* name;
    base::Bytes datagram;
    LiveNumbers after_one_second;
  };
  const Case kCases[] = {
      {"a middle fragment: its bytes", fragment(1, 3, 10, 0, 1176), {0, 1176 * 8 / 1e6, std::nullopt}},
      {"a frame's last fragment: a frame and its latency", fragment(1, 9, 10, 250'000, 600), {1, 600 * 8 / 1e6, 750.0}},
      {"a fragment captured later than now: no latency", fragment(1, 0, 1, 2'000'000, 100), {1, 100 * 8 / 1e6, 0.0}},
      {"parity", parity(), {0, 0, std::nullopt}},
      {"a pointer position", pointer(), {0, 0, std::nullopt}},
      {"a clock echo", clock_echo(), {0, 0, std::nullopt}},
      {"bytes that are no datagram", base::Bytes{1, 2, 3}, {0, 0, std::nullopt}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LiveCounter counter(0);
    counter.sent(c.datagram, 1'000'000);
    // One microsecond short of a second gives no report and must not reset the counts, which the
    // next line still expects to find.
    EXPECT_EQ(counter.report(999'999), std::nullopt);
    EXPECT_EQ(counter.report(1'000'000), c.after_one_second);
    // The report at 1'000'000 began a new period, so at 1'500'000 only half a second has passed.
    EXPECT_EQ(counter.report(1'500'000), std::nullopt) << "a new period began";
  }
  EXPECT_FALSE(is_video_fragment(parity()));
  EXPECT_TRUE(is_video_fragment(fragment(1, 0, 1, 0)));
}

TEST_F(ChannelsTest, TheApplicationsStopFlagReachesTheSessionAtEachSendAndReceive) {
  // Both directions are tried because a session may be only sending or only receiving when the
  // application stops.
  const std::function<void()> kUses[] = {
      [&] { (void)video_->send(pointer()); },
      [&] {
        std::array<std::uint8_t, 16> buffer{};
        (void)video_->recv(buffer, 0us);
      },
  };
  for (const auto& use : kUses) {
    // Both flags are reset for each use, otherwise the second use would find the session's flag
    // already set by the first.
    app_stop_->store(false);
    session_stop_->store(false);
    use();
    // A use with the application's flag clear must leave the session's flag clear, which shows
    // that the flag is copied and not simply set.
    EXPECT_FALSE(session_stop_->load());
    app_stop_->store(true);
    use();
    EXPECT_TRUE(session_stop_->load());
  }
  // The confirmation has to pass through the wrapper to the inner channel, whose counter then
  // reads one.
  video_->confirm_peer();
  EXPECT_EQ(host_confirmations_->load(), 1);
}

TEST_F(ChannelsTest, AGoodbyeFromTheDeviceIsMarkedAndPassedOn) {
  // A message other than a goodbye passes through first and must not set the flag.
  ASSERT_TRUE(device_control_->send(msg::Hello{}).ok());
  auto received = observed_control_->recv(1s);
  ASSERT_TRUE(received.ok() && received->has_value());
  EXPECT_FALSE(said_goodbye_->load());

  ASSERT_TRUE(device_control_->send(msg::Goodbye{msg::GoodbyeReason::Stopped}).ok());
  received = observed_control_->recv(1s);
  ASSERT_TRUE(received.ok() && received->has_value());
  // The goodbye is noted and still handed to the caller, so the session can react to it itself.
  EXPECT_EQ(**received, msg::ControlMessage(msg::Goodbye{msg::GoodbyeReason::Stopped}));
  EXPECT_TRUE(said_goodbye_->load());

  received = observed_control_->recv(0us);
  // A time-out is a successful result without a message, while a closed channel is an error. The
  // wrapper must keep the two apart.
  EXPECT_TRUE(received.ok() && !received->has_value()) << "a time-out stays a time-out";
  device_control_->close();
  EXPECT_FALSE(observed_control_->recv(0us).ok());
}

// ---- whole observed sessions over a scripted platform host ----

class ScriptedHost final : public ConcurrentHost {
 public:
  // The defaults pick a capture source and end the session at once without an error. A test
  // replaces the function whose answer it wants to script.
  std::function<SessionResult<SourceChoice>()> choose = [] {
    return SessionResult<SourceChoice>(SourceChoice{SourceChoice::Capture{}});
  };
  std::function<SessionResult<void>(GreetedClient&, const host_core::server::StopFlag&)> serve =
      [](GreetedClient&, const host_core::server::StopFlag&) { return SessionResult<void>(base::ok); };

  std::size_t max_sessions() override { return 3; }
  SessionResult<SourceChoice> choose_source(const Panel&, const ClientLink&, const host_core::server::StopFlag&) override {
    return choose();
  }
  SessionResult<void> serve_client(GreetedClient client, const host_core::server::StopFlag& stop) override {
    // The client belongs to this call and is lent to the script by reference, so its channels live
    // until the script returns.
    return serve(client, stop);
  }
};

// Waits, bounded, for the flag the session was given.
bool wait_for_stop(const host_core::server::StopFlag& stop) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!stop.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class SessionsTest : public ::testing::Test {
 protected:
  // Both sides of one connection: the client is moved into the server's side, while control and
  // video remain as the device's ends.
  struct Device {
    GreetedClient client;
    std::shared_ptr<MemoryControl> control;
    std::unique_ptr<MemoryDatagram> video;
  };

  // Builds a client as it stands after the greeting, with known values that the tests look for in
  // the handle, such as the name "Tab S9", device id 77 and a 2732x2048 display at 120 Hz.
  Device device(const PublicKey& key) const {
    auto [control, device_control] = MemoryControl::pair();
    auto [video_channel, device_video] = MemoryDatagram::pair();
    // The link moved on is read as unset (std::string).
    SW_GCC_FALSE_POSITIVE("-Wmaybe-uninitialized")
    ClientLink link{
        .device = {"Tab S9", key, 77, 0},
        .peer = Peer::network(SocketAddr{IpAddr::v4(127, 0, 0, 1), 5000}),
        .control = control,
        .video = std::move(video_channel),
        .seal_counters = nullptr,
        .video_port = 6000,
        .newly_paired = false,
        .origin = Origin::Stream,
    };
    SW_GCC_FALSE_POSITIVE_END
    msg::Hello hello;
    hello.display_width = 2732;
    hello.display_height = 2048;
    hello.refresh_millihertz = 120'000;
    hello.decoders = *protocol::CodecSet::of({Codec::H264, Codec::Hevc});
    hello.physical_size = msg::PhysicalSize{280, 215};
    // The switch starts in landscape, so a request for portrait is a real change.
    host_core::orientation::OrientationSwitch orientation_switch({Orientation::Landscape, false},
                                                                 [](Orientation) { return std::nullopt; });
    return Device{GreetedClient{std::move(link), {}, std::move(orientation_switch), hello, {}}, device_control,
                  std::move(device_video)};
  }

  // Each call makes a new wrapper, but the wrappers share the fixture's host, Recorder and stop
  // flag. Events of earlier cases therefore remain, which is why the tests below take the last
  // event or compare counts.
  ObservedShared observed() { return ObservedShared(host_, events_, app_stop_, clock_.clock()); }

  ManualClock clock_;
  const PublicKey key_ = Identity::generate().public_key();
  const std::shared_ptr<Recorder> events_ = std::make_shared<Recorder>();
  const std::shared_ptr<std::atomic<bool>> app_stop_ = std::make_shared<std::atomic<bool>>(false);
  ScriptedHost host_;
};

TEST_F(SessionsTest, StartingCarriesTheHandleAndSessionsAreNumberedInOrder) {
  auto shared = observed();
  const host_core::server::StopFlag stop{false};
  const PublicKey other_key = Identity::generate().public_key();
  // The temporary Device lives until the end of the full statement, so the device's channel ends
  // stay open while serve_client runs.
  ASSERT_TRUE(shared.serve_client(std::move(device(key_).client), stop).ok());
  ASSERT_TRUE(shared.serve_client(std::move(device(other_key).client), stop).ok());

  const auto started = events_->all<Starting>();
  ASSERT_EQ(started.size(), 2u);
  const SessionHandle& first = *started[0].handle;
  EXPECT_EQ(started[0].peer, "127.0.0.1:5000");
  EXPECT_EQ(started[0].origin, Origin::Stream);
  EXPECT_EQ(first.device_name, "Tab S9");
  EXPECT_EQ(first.display, (HelloDisplay{120'000, msg::PhysicalSize{280, 215}, 2732, 2048}));
  EXPECT_EQ(first.key, key_);
  EXPECT_EQ(first.device_id, 77u);
  EXPECT_EQ(first.decoders, *protocol::CodecSet::of({Codec::H264, Codec::Hevc}));
  EXPECT_GE(first.session, 1u);
  // The number goes up by one although the second session has another key, so numbering is common
  // to the devices. The first value is only checked to be at least 1.
  EXPECT_EQ(started[1].handle->session, first.session + 1) << "across devices";

  const auto ended = events_->all<Ended>();
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0].key, key_);
  EXPECT_EQ(ended[0].session, first.session);
  EXPECT_EQ(ended[1].key, other_key);
}

// Runs one script per ending and compares the result with the Ended event. Errors must both reach
// the caller as a failure and appear as the event's detail.
TEST_F(SessionsTest, HowASessionEndedIsTold) {
  using Serve = std::function<SessionResult<void>(GreetedClient&, Device&)>;
  struct Case {
    const char* name;
    Serve serve;
    bool ok;
    bool said_goodbye;
    std::optional<std::string> detail;
  };
  const Case kCases[] = {
      {"normally", [](GreetedClient&, Device&) { return SessionResult<void>(base::ok); }, true, false, std::nullopt},
      {"the device said goodbye",
       [](GreetedClient& client, Device& d) {
         // The device's end sends the goodbye and the session then receives it through its own
         // link. It is this receive, in the observed control channel, that marks the goodbye.
         EXPECT_TRUE(d.control->send(msg::Goodbye{msg::GoodbyeReason::Stopped}).ok());
         EXPECT_TRUE(client.link.control->recv(1s).ok());
         return SessionResult<void>(base::ok);
       },
       true, true, std::nullopt},
      {"after an orientation switch",
       [](GreetedClient& client, Device&) {
         // The request is both made and taken, as a session does when it restarts in the new
         // orientation. The session itself ends without an error; only the detail tells of the
         // turn.
         EXPECT_TRUE(client.orientation_switch.request(Orientation::Portrait, false));
         EXPECT_TRUE(client.orientation_switch.take_request().has_value());
         return SessionResult<void>(base::ok);
       },
       true, false, "turning to portrait"},
      {"with the platform's message",
       [](GreetedClient&, Device&) { return SessionResult<void>(base::Err{SessionError::message("no display")}); },
       false, false, "no display"},
      {"with the platform's error",
       [](GreetedClient&, Device&) {
         return SessionResult<void>(base::Err{SessionError::platform({"encoder gone", {}})});
       },
       false, false, "encoder gone"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto shared = observed();
    auto d = device(key_);
    // The script refers to this iteration's c and d. That holds because serve_client returns
    // before the iteration ends and the next one replaces the script.
    host_.serve = [&](GreetedClient& client, const host_core::server::StopFlag&) { return c.serve(client, d); };
    const host_core::server::StopFlag stop{false};
    const auto served = shared.serve_client(std::move(d.client), stop);
    EXPECT_EQ(served.ok(), c.ok);
    const auto ended = events_->all<Ended>();
    ASSERT_FALSE(ended.empty());
    // The Recorder still holds the events of the earlier cases, so the last one belongs to this
    // case.
    EXPECT_EQ(ended.back().said_goodbye, c.said_goodbye);
    EXPECT_EQ(ended.back().detail, c.detail);
  }
}

// Nothing moves on the channels: only the watcher can tell the session.
TEST_F(SessionsTest, EitherStopFlagReachesTheSessionWithoutAnyDatagram) {
  struct Case {
    const char* name;
    bool by_server;  // a take-over; else the application stops
  };
  for (const auto& c : {Case{"the server's per-device flag", true}, Case{"the application's flag", false}}) {
    SCOPED_TRACE(c.name);
    *app_stop_ = false;
    auto shared = observed();
    host_core::server::StopFlag server_flag{false};
    bool saw_stop = false;
    host_.serve = [&](GreetedClient&, const host_core::server::StopFlag& stop) {
      saw_stop = wait_for_stop(stop);
      return SessionResult<void>(base::ok);
    };
    // Earlier sessions have ended by now, so the count of ended sessions equals the count of
    // started ones. The next Starting is number ended_before + 1: the first in the first case, the
    // second in the second.
    const auto ended_before = events_->all<Ended>().size();
    std::thread serving([&] { (void)shared.serve_client(std::move(device(key_).client), server_flag); });
    // Waits until the session has been announced before setting a flag, so the test covers a stop
    // of a running session and not one that was stopped from the start.
    ASSERT_TRUE(events_->wait_for_count<Starting>(ended_before + 1));
    (c.by_server ? server_flag : *app_stop_) = true;
    // The join comes before saw_stop is read, since the serving thread writes that plain bool.
    serving.join();
    EXPECT_TRUE(saw_stop);
    EXPECT_EQ(events_->all<Ended>().size(), ended_before + 1);
  }
}

// A flag that was set before the hand-over must be visible on the script's first look, without
// waiting for a later check to copy it.
TEST_F(SessionsTest, ASessionHandedOverWhileStoppingStartsStopped) {
  struct Case {
    const char* name;
    bool app_stop;
    bool server_stop;
  };
  for (const auto& c : {Case{"the application stops", true, false}, Case{"the server gave it away", false, true}}) {
    SCOPED_TRACE(c.name);
    *app_stop_ = c.app_stop;
    auto shared = observed();
    bool stopped_at_start = false;
    host_.serve = [&](GreetedClient&, const host_core::server::StopFlag& stop) {
      stopped_at_start = stop.load();
      return SessionResult<void>(base::ok);
    };
    const host_core::server::StopFlag server_flag{c.server_stop};
    ASSERT_TRUE(shared.serve_client(std::move(device(key_).client), server_flag).ok());
    EXPECT_TRUE(stopped_at_start);
  }
}

TEST_F(SessionsTest, TheUserEndsASessionWithAGoodbyeAndItsFlag) {
  auto shared = observed();
  auto d = device(key_);
  // A copy of the device's end, kept apart from the client that the serving thread moves out of d.
  auto device_control = d.control;
  host_.serve = [&](GreetedClient&, const host_core::server::StopFlag& stop) {
    EXPECT_TRUE(wait_for_stop(stop));
    return SessionResult<void>(base::ok);
  };
  const host_core::server::StopFlag server_flag{false};
  std::thread serving([&] { (void)shared.serve_client(std::move(d.client), server_flag); });
  const auto started = events_->wait_for<Starting>();
  ASSERT_TRUE(started.has_value());
  // Does two things that the test checks separately: it sets the stop flag that the script waits
  // for, and it sends the device a goodbye with the reason Other.
  started->handle->end_by_user();
  serving.join();
  // The goodbye was queued in memory, so it can still be read after the session has ended.
  auto told = device_control->recv(1s);
  ASSERT_TRUE(told.ok() && told->has_value());
  EXPECT_EQ(**told, msg::ControlMessage(msg::Goodbye{msg::GoodbyeReason::Other}));
  const auto ended = events_->all<Ended>();
  ASSERT_EQ(ended.size(), 1u);
  // The goodbye went from host to device, and only one received from the device counts here.
  EXPECT_FALSE(ended[0].said_goodbye);
}

// A refusal is a successful answer for the caller but still a failed set-up for the user, so the
// event and the result's ok state do not always agree. A chosen source reports nothing.
TEST_F(SessionsTest, AFailedSourceChoiceIsTheDevicesFailedSetUp) {
  struct Case {
    const char* name;
    SessionResult<SourceChoice> chosen;
    std::optional<std::string> reason;
  };
  const Case kCases[] = {
      {"refused", SourceChoice{SourceChoice::Refuse{msg::RejectReason::NoCommonCodec}},
       "its 2732x2048 screen was refused (NoCommonCodec)"},
      {"a message", base::Err{SessionError::message("no display for it")}, "no display for it"},
      {"the platform's error", base::Err{SessionError::platform({"capture denied", {}})}, "capture denied"},
      {"a source", SourceChoice{SourceChoice::Capture{}}, std::nullopt},
  };
  // The refusal's text takes its 2732x2048 from this panel, as the hello is not passed to
  // choose_source.
  const Panel panel{120'000, std::nullopt, 2732, 2048};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Failures of earlier cases stay in the Recorder, so each case checks how many were added.
    const auto before = events_->all<SetupFailed>().size();
    host_.choose = [&] { return c.chosen; };
    auto shared = observed();
    const auto d = device(key_);
    const host_core::server::StopFlag stop{false};
    const auto answer = shared.choose_source(panel, d.client.link, stop);
    EXPECT_EQ(answer.ok(), c.chosen.ok()) << "the platform's answer, unchanged";
    const auto failed = events_->all<SetupFailed>();
    if (!c.reason) {
      EXPECT_EQ(failed.size(), before);
      continue;
    }
    ASSERT_EQ(failed.size(), before + 1);
    EXPECT_EQ(failed.back().key, key_);
    EXPECT_EQ(failed.back().reason, *c.reason);
  }
}

// ---- the real server over the test platform ----

class ObservedServerTest : public ::testing::Test {
 protected:
  // Fatal assertions cannot be used in a constructor, so the steps are checked with EXPECT. The
  // order matters: the security store is opened and the device remembered before the server takes
  // it over, and the thread starts last, when everything it uses exists.
  ObservedServerTest() {
    auto security = host_core::testing::open_host_security({"app host", 42},
                                                           std::make_shared<host_core::testing::KeychainItem>(),
                                                           base::discard_log());
    EXPECT_TRUE(security.ok());
    security_ = *security;
    // The key, id 9 and name match what connect introduces, so the device is already paired and
    // can use NoPairing.
    EXPECT_TRUE(security_->keyring()->remember(transport::secure::store::PairedPeer::now(pad_.public_key(), 9, "Pad")).ok());

    host_core::server::ServerConfig config;
    // Port 0 lets the system pick a free port; connect asks the listener for the real one.
    config.network_addr = SocketAddr{IpAddr::v4(127, 0, 0, 1), 0};
    config.retry_pause = 50ms;
    auto bound = host_core::server::Server::bind(config, security_);
    EXPECT_TRUE(bound.ok());
    server_.emplace(std::move(bound).value());

    host_core::testing::TestHostConfig host_config;
    host_config.places = 2;
    host_config.metrics_dir = metrics_.path();
    platform_ = std::make_unique<host_core::testing::TestHost>(std::move(host_config));
    observed_ = std::make_unique<ObservedShared>(*platform_, events_, app_stop_, transport::clock::MonotonicClock());
    serving_ = std::thread([this] { (void)server_->run_concurrent(*observed_, 2, *app_stop_, base::discard_log()); });
  }

  // The flag ends the server's loop and the join waits for it. Both must happen before the members
  // go, since the thread uses server_, observed_ and the flag, and destroying a joinable thread
  // would end the program.
  ~ObservedServerTest() override {
    *app_stop_ = true;
    serving_.join();
  }

  base::Result<host_core::testing::DeviceSession, std::string> connect() {
    auto dial = host_core::testing::dial_network(server_->network_listener()->local_addr());
    if (!dial.ok()) return base::Err{dial.error()};
    const host_core::testing::DeviceIntro intro{9, "Pad", protocol::auth::PairingMethod::NoPairing, true, nullptr};
    return host_core::testing::DeviceSession::start(std::move(dial).value(), pad_, intro,
                                                    host_core::testing::small_hello());
  }

  const Identity pad_ = Identity::generate();
  host_app::testing::TempFolder metrics_;
  const std::shared_ptr<Recorder> events_ = std::make_shared<Recorder>();
  const std::shared_ptr<std::atomic<bool>> app_stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<host_core::pairing::HostSecurity> security_;
  std::optional<host_core::server::Server> server_;
  // Declared before observed_, which forwards to it, so that it is destroyed after it.
  std::unique_ptr<host_core::testing::TestHost> platform_;
  std::unique_ptr<ObservedShared> observed_;
  std::thread serving_;
};

TEST_F(ObservedServerTest, ASessionStartsStreamsMeasuresAndEndsWithTheDevicesGoodbye) {
  auto session = connect();
  ASSERT_TRUE(session.ok()) << session.error();
  const auto started = events_->wait_for<Starting>();
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->origin, Origin::Network);
  EXPECT_EQ(started->handle->key, pad_.public_key());
  EXPECT_EQ(started->handle->device_id, 9u);
  const std::uint64_t number = started->handle->session;

  // The device has to keep pumping its session while it waits. A Live event needs at least a
  // second of real time, and by then the Streaming event must have come as well.
  ASSERT_TRUE(session->pump_until([&] { return !events_->all<Live>().empty(); }, 20s));
  const auto streaming = events_->all<Streaming>();
  ASSERT_EQ(streaming.size(), 1u);
  const auto& accept = session->accept();
  EXPECT_EQ(streaming[0].session, number);
  EXPECT_EQ(streaming[0].stream,
            (StreamInfo{accept.frame_rate_millihertz, accept.stream_width, accept.stream_height, accept.codec}));
  // The exact rates depend on the machine, so they are only checked to be above zero.
  const auto live = events_->all<Live>().front();
  EXPECT_EQ(live.session, number);
  EXPECT_GT(live.numbers.frames_per_second, 0);
  EXPECT_GT(live.numbers.megabits_per_second, 0);

  ASSERT_TRUE(session->send(msg::Goodbye{msg::GoodbyeReason::Stopped}).ok());
  const auto ended = events_->wait_for<Ended>();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->session, number);
  EXPECT_TRUE(ended->said_goodbye);
  EXPECT_EQ(ended->detail, std::nullopt);
}

// A take-over by the same key: the first session must end without a goodbye from the device, and
// the second must get a higher number and stream in its place.
TEST_F(ObservedServerTest, ASecondConnectionOfTheDeviceEndsTheFirstSession) {
  auto first = connect();
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->pump_until([&] { return !events_->all<Streaming>().empty(); }, 20s));
  const std::uint64_t first_number = events_->all<Starting>().front().handle->session;

  auto second = connect();
  ASSERT_TRUE(second.ok()) << second.error();
  // Matched by number, so that an end of the second session could not be mistaken for that of the
  // first.
  const auto ended = events_->wait_for<Ended>([&](const Ended& e) { return e.session == first_number; });
  ASSERT_TRUE(ended.has_value()) << "the first session went on";
  EXPECT_FALSE(ended->said_goodbye);
  // Two Streaming events in total, one per session, so the last belongs to the second.
  ASSERT_TRUE(second->pump_until([&] { return events_->all<Streaming>().size() == 2; }, 20s));
  EXPECT_GT(events_->all<Streaming>().back().session, first_number);
}

}  // namespace
}  // namespace host_app::observe
