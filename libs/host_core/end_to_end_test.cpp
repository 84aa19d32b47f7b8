// Whole hosts over loopback: the server, the test platform and devices from
// the device-side kit, each speaking the real protocol through real sockets.

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host_core/server.hpp"
#include "host_core/testing/code_box.hpp"
#include "host_core/testing/device_session.hpp"
#include "host_core/testing/platform.hpp"
#include "host_core/testing/test_host.hpp"
#include "transport/testing/socket_pair.hpp"

namespace host_core {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::CodeBox;
using testing::DeviceIntro;
using testing::DeviceSession;
using transport::net::IpAddr;
using transport::net::SocketAddr;
using transport::secure::keys::Identity;
namespace msg = protocol::control;
using Json = nlohmann::ordered_json;

// Log lines from every thread of the host.
class Lines {
 public:
  // The host's threads log while the test thread reads, so every access takes the lock. The text
  // is copied because the view belongs to the caller.
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  // Tests poll this to learn of things that happen only inside the host, such as an applied touch
  // or a refused device.
  bool any(std::string_view part) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  std::string all() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The test platform as the server sees it, counting the idle calls by which
// the serving loop tells it that it waits for the next connection.
class IdleCounting final : public server::ConcurrentHost {
 public:
  // Keeps only a reference, so the TestHost must outlive this object.
  explicit IdleCounting(testing::TestHost& host) : host_(host) {}
  std::size_t max_sessions() override { return host_.max_sessions(); }
  server::SessionResult<server::SourceChoice> choose_source(const server::Panel& panel, const server::ClientLink& link,
                                                            const server::StopFlag& stop) override {
    return host_.choose_source(panel, link, stop);
  }
  server::SessionResult<void> serve_client(server::GreetedClient client, const server::StopFlag& stop) override {
    return host_.serve_client(std::move(client), stop);
  }
  // The count changes under the mutex that the waiter holds while it checks, so no wake-up is
  // lost. Notifying after the unlock spares the woken thread a wait for the mutex.
  void idle() override {
    {
      std::lock_guard lock(mutex_);
      ++idles_;
    }
    changed_.notify_all();
  }
  std::size_t idles() {
    std::lock_guard lock(mutex_);
    return idles_;
  }
  // Waits for a count strictly above n, so the caller reads idles() first and passes that in.
  // Returns true at once if the count has already passed n, and false when the limit runs out.
  bool wait_idles_above(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return idles_ > n; });
  }

 private:
  testing::TestHost& host_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t idles_ = 0;  // guarded by mutex_
};

// A whole host on 127.0.0.1 with ephemeral ports: the server with both
// listeners and the cable-stream channel, serving the test platform.
class Host {
 public:
  // Sets up everything the serving thread uses and starts that thread last. One place runs the
  // one-at-a-time loop, more places the concurrent one.
  explicit Host(std::size_t places) {
    // Process id and test name keep tests that run side by side apart. Leftovers are deleted first
    // because report() takes the mere existence of a file as its sign, and an old report would
    // pass for a new one.
    metrics_ = std::filesystem::path(::testing::TempDir()) /
               fmt::format("e2e-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(metrics_);
    const base::LogSink log = [this](std::string_view line) { lines.add(line); };
    auto security = testing::open_host_security({"e2e host", 42}, std::make_shared<testing::KeychainItem>(), log);
    EXPECT_TRUE(security.ok());
    security_ = *security;
    // Watching starts before the server is bound, so the code box is in place before any device
    // can connect.
    codes.watch(*security_);

    server::ServerConfig config;
    // Port 0 lets the system pick a free port; network() and stream() read the real one back from
    // the listeners.
    config.network_addr = SocketAddr{IpAddr::v4(127, 0, 0, 1), 0};
    config.stream_addr = SocketAddr{IpAddr::v4(127, 0, 0, 1), 0};
    config.usb = true;
    config.retry_pause = 50ms;
    auto bound = server::Server::bind(config, security_);
    EXPECT_TRUE(bound.ok()) << (bound.ok() ? "" : bound.error().text());
    server_.emplace(std::move(bound).value());

    testing::TestHostConfig host_config;
    host_config.places = places;
    host_config.metrics_dir = metrics_;
    host_config.log = log;
    host_ = std::make_unique<testing::TestHost>(std::move(host_config));
    observed_ = std::make_unique<IdleCounting>(*host_);
    // places and log are captured by value because the thread outlives this constructor.
    // Everything else is reached through this, which stays valid until the destructor has joined
    // the thread.
    serving_ = std::thread([this, places, log] {
      auto served =
          places > 1 ? server_->run_concurrent(*observed_, places, stop_, log) : server_->run(*observed_, stop_, log);
      // An error on this thread goes into the log lines, which many assertions print when they
      // fail.
      if (!served.ok()) lines.add("serving failed: " + served.error().text());
    });
  }

  ~Host() {
    // The order matters: the flag lets the serving loop end, the join waits until nothing uses the
    // members any more, and only then does the report directory go. A std::thread destroyed while
    // still joinable would end the whole test program.
    stop_ = true;
    serving_.join();
    std::filesystem::remove_all(metrics_);
  }

  SocketAddr network() const { return server_->network_listener()->local_addr(); }
  SocketAddr stream() const { return server_->stream_listener()->local_addr(); }

  // Hands the host's end of a fresh cable stream to the server; gives the device's end.
  transport::stream::BoxedStream plug_cable(std::string name, server::CableKind kind) {
    // The two ends are connected: what the server reads from the first is what the device writes
    // to the second. The kind travels with the stream and decides in these tests whether pairing
    // without a code is let through.
    auto ends = transport::testing::boxed_pair();
    EXPECT_TRUE(ends.ok());
    auto sender = server_->usb_streams();
    EXPECT_TRUE(sender.has_value());
    sender->send(server::UsbStream{std::move(name), std::move(ends->first), kind});
    return std::move(ends->second);
  }

  // Once the session's report exists, the next idle call of one-at-a-time
  // serving says that the session is over and its place free again: the
  // serving loop calls idle only while it waits for a connection.
  bool place_freed_after(std::uint32_t session_id, std::chrono::milliseconds limit = 10s) {
    if (!report(session_id, limit)) return false;
    // The count is read only after the report exists, so idle calls from before the session cannot
    // satisfy the wait. Both steps get the full limit, so the call may take up to twice that long.
    return observed_->wait_idles_above(observed_->idles(), limit);
  }

  // The session's report, once its file exists.
  std::optional<Json> report(std::uint32_t session_id, std::chrono::milliseconds limit = 10s) const {
    // Looks for the file every 10 ms and returns nullopt once the limit has passed. A session has
    // to end before its report can be expected, so tests say goodbye or cut the connection first.
    const auto path = metrics_ / testing::report_file_name(session_id);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(path)) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return Json::parse(text.str());
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  Lines lines;
  CodeBox codes;

 private:
  std::filesystem::path metrics_;
  std::shared_ptr<pairing::HostSecurity> security_;
  std::optional<server::Server> server_;
  std::unique_ptr<testing::TestHost> host_;
  // Declared after host_ and so destroyed before it, since it refers to that object.
  std::unique_ptr<IdleCounting> observed_;
  std::atomic<bool> stop_{false};
  std::thread serving_;
};

// What a device keeps between connections. A test that comes back as a known device must use the
// same Device again, because a fresh Identity would be a stranger to the host.
struct Device {
  Identity identity = Identity::generate();
  std::uint64_t id;
  std::string name;
};

using testing::Dialer;

base::Result<DeviceSession, std::string> pair_with_code(Host& host, const Device& device, const Dialer& dial,
                                                        const msg::Hello& hello = testing::small_hello()) {
  return testing::pair_with_code(dial, device.identity, device.id, device.name, host.codes, hello, 5s);
}

// Connects without offering to pair, so it succeeds only if this device has paired with the host
// before. A failed dial comes back as the error, just like a refused session.
base::Result<DeviceSession, std::string> known(const Device& device, const Dialer& dial,
                                               const msg::Hello& hello = testing::small_hello()) {
  auto dialled = dial();
  if (!dialled.ok()) return base::Err{dialled.error()};
  DeviceIntro intro{device.id, device.name, protocol::auth::PairingMethod::NoPairing, true, nullptr};
  return DeviceSession::start(std::move(dialled).value(), device.identity, intro, hello);
}

// Frames arrive whole, keyframe first, numbered without gaps.
void expect_clean_stream(DeviceSession& session, std::size_t at_least) {
  // pump_until drives the session while it waits, so frames keep arriving. at_least must be above
  // 0, or front() could meet an empty list. The ASSERTs leave only this helper; the calling test
  // runs on after a failure.
  ASSERT_TRUE(session.pump_until([&] { return session.video().frames().size() >= at_least; }, 20s))
      << "frames: " << session.video().frames().size() << ", lost: " << session.lost().value_or("no");
  const auto& frames = session.video().frames();
  EXPECT_TRUE(frames.front().keyframe);
  // Each number is compared with the one before, so the stream may start anywhere: 5, 6, 7 passes
  // and 5, 7 fails at index 1.
  for (std::size_t i = 1; i < frames.size(); ++i) {
    ASSERT_EQ(frames[i].frame_id, frames[i - 1].frame_id + 1) << "at " << i;
  }
}

// The goodbye is what makes the report say client_goodbye; without it a closed connection ends as
// control_lost.
void say_goodbye(DeviceSession& session) {
  ASSERT_TRUE(session.send(msg::Goodbye{msg::GoodbyeReason::Stopped}).ok());
}

// Searches everything received so far, so a shape that came during earlier pumping counts too.
bool has_pointer_shape(const DeviceSession& session) {
  return std::any_of(session.messages().begin(), session.messages().end(),
                     [](const msg::ControlMessage& m) { return std::holds_alternative<msg::PointerShape>(m); });
}

// ordered_json keeps the order of the file, so the result can be compared as a sequence. The plain
// json type would sort the keys by name.
std::vector<std::string> keys_of(const Json& json) {
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  return keys;
}

// One device goes through a whole life with the host: it pairs with a code, streams, asks for a
// resend, sends a touch, sees the pointer and says goodbye. The report must then show each of
// these. Finally it returns and must get in on the strength of the first pairing.
TEST(EndToEnd, NewDevicePairsStreamsAndComesBackAsAKnownDevice) {
  Host host(1);
  const Device pad{Identity::generate(), 7, "Test Pad"};
  const Dialer network = [&] { return testing::dial_network(host.network()); };

  auto session = pair_with_code(host, pad, network);
  ASSERT_TRUE(session.ok()) << session.error() << "\n" << host.lines.all();
  EXPECT_TRUE(session->link().host_proof_verified);
  EXPECT_EQ(session->accept().stream_width, 640);
  EXPECT_EQ(session->accept().stream_height, 400);
  EXPECT_TRUE(session->accept().pointer_forwarding);

  expect_clean_stream(*session, 60);
  EXPECT_FALSE(session->video().echoes().empty()) << "the clock probe was not echoed";

  // Asking again for a fragment that already came brings it a second time.
  const auto resent_before = session->video().counts().duplicates;
  const auto& last = session->video().frames().back();
  ASSERT_TRUE(session->video().send_nack(last.frame_id, {{0, 1}}).ok());
  // A fragment sent again counts as a duplicate on the device. Comparing with the count taken
  // before the request keeps earlier duplicates from passing for the answer.
  EXPECT_TRUE(session->pump_until([&] { return session->video().counts().duplicates > resent_before; }, 5s));

  protocol::input::TouchFrame touch;
  // 32768 is the middle of the 16-bit range, so on the 640 by 400 stream the touch must land at
  // (320, 200), as the log check below expects.
  touch.samples.push_back({1000, {{0, protocol::input::TouchPhase::Down, 32768, 32768, 0}}});
  ASSERT_TRUE(session->send(touch).ok());
  EXPECT_TRUE(session->pump_until([&] { return host.lines.any("input: touch t="); }, 5s)) << host.lines.all();
  EXPECT_TRUE(host.lines.any(" down (320, 200)")) << host.lines.all();

  // The shape comes as a control message and the positions arrive with the video, so both paths
  // have to deliver.
  EXPECT_TRUE(session->pump_until(
      [&] { return has_pointer_shape(*session) && !session->video().pointers().empty(); }, 5s));

  say_goodbye(*session);
  const auto report = host.report(session->accept().session_id);
  ASSERT_TRUE(report.has_value()) << host.lines.all();

  // The comparison is exact and in order: adding, renaming or moving a top-level key in the report
  // fails here until this list is changed as well.
  const std::vector<std::string> expected_keys = {
      "role", "transport", "source", "monitor", "display_id", "encoder", "codec", "width", "height",
      "frame_rate_millihertz", "bitrate_kbps", "min_bitrate_kbps", "forced_keyframes_missed",
      "frames_dropped_by_encoder", "encoded_frames_discarded", "frames_replaced_before_encoding",
      "session_id", "end_reason", "duration_s", "pipeline", "sender", "bitrate_timeline", "encoded_timeline",
      "keep_awake_error", "input", "orientation", "pointer", "security"};
  EXPECT_EQ(keys_of(*report), expected_keys);
  EXPECT_EQ((*report)["transport"], "network");
  EXPECT_EQ((*report)["end_reason"], "client_goodbye");
  // Lower bounds, because the host may have sent more than the device had taken in when it said
  // goodbye. The 60 frames, the resent fragment, the touch and the pointer position all go back to
  // steps above.
  EXPECT_GE((*report)["sender"]["frames"].get<std::uint64_t>(), 60u);
  EXPECT_GE((*report)["sender"]["fragments_resent"].get<std::uint64_t>(), 1u);
  EXPECT_EQ((*report)["security"]["newly_paired"], true);
  EXPECT_EQ((*report)["security"]["device_name"], "Test Pad");
  EXPECT_GT((*report)["security"]["video"]["sealed"].get<std::uint64_t>(), 0u);
  EXPECT_GE((*report)["input"]["stats"]["touch_frames_applied"].get<std::uint64_t>(), 1u);
  EXPECT_EQ((*report)["pointer"]["on_device"], true);
  EXPECT_GE((*report)["pointer"]["positions_sent"].get<std::uint64_t>(), 1u);
  // Assigning an error destroys the old DeviceSession, so the device's first connection is gone
  // before it dials again.
  session = base::Err{std::string("done")};

  // Known now: let in without a code.
  auto again = known(pad, network);
  ASSERT_TRUE(again.ok()) << again.error() << "\n" << host.lines.all();
  EXPECT_EQ(again->accept().stream_width, 640);
  expect_clean_stream(*again, 10);
  say_goodbye(*again);
  const auto second = host.report(again->accept().session_id);
  ASSERT_TRUE(second.has_value());
  // False here and true in the first report: the host recognised the device and did not pair it
  // anew.
  EXPECT_EQ((*second)["security"]["newly_paired"], false);
  EXPECT_EQ((*second)["end_reason"], "client_goodbye");
}

// Three devices use the single place in turn, one through the stream listener and two through
// cables of different kinds. Each must leave before the next one comes, so the test waits for the
// place and not just for the report.
TEST(EndToEnd, StreamsOverTheStreamListenerAndOverCables) {
  Host host(1);

  const Device phone{Identity::generate(), 11, "Test Phone"};
  auto over_stream = pair_with_code(host, phone, [&] { return testing::dial_stream(host.stream()); });
  ASSERT_TRUE(over_stream.ok()) << over_stream.error() << "\n" << host.lines.all();
  // On this path video is announced on the very port of the stream listener.
  EXPECT_EQ(over_stream->accept().video_port, host.stream().port);
  expect_clean_stream(*over_stream, 60);
  say_goodbye(*over_stream);
  const auto stream_report = host.report(over_stream->accept().session_id);
  ASSERT_TRUE(stream_report.has_value());
  EXPECT_EQ((*stream_report)["transport"], "stream");
  EXPECT_EQ((*stream_report)["end_reason"], "client_goodbye");
  // The next device is another one: it must find the place free, not Busy.
  ASSERT_TRUE(host.place_freed_after(over_stream->accept().session_id)) << host.lines.all();
  over_stream = base::Err{std::string("done")};

  // An accessory cable is trusted: the device pairs without a code.
  const Device tablet{Identity::generate(), 12, "Cable Tab"};
  const DeviceIntro without_code{tablet.id, tablet.name, protocol::auth::PairingMethod::WithoutCode, false, nullptr};
  // plug_cable gives the server its end and returns the other, which then serves as the device's
  // dialled connection.
  auto cable = testing::dial_cable(host.plug_cable("usb Cable Tab", server::CableKind::AccessoryLink));
  ASSERT_TRUE(cable.ok()) << cable.error();
  auto over_cable =
      DeviceSession::start(std::move(cable).value(), tablet.identity, without_code, testing::small_hello());
  ASSERT_TRUE(over_cable.ok()) << over_cable.error() << "\n" << host.lines.all();
  EXPECT_EQ(over_cable->accept().video_port, 1);
  expect_clean_stream(*over_cable, 60);
  say_goodbye(*over_cable);
  const auto cable_report = host.report(over_cable->accept().session_id);
  ASSERT_TRUE(cable_report.has_value());
  EXPECT_EQ((*cable_report)["transport"], "usb");
  // The cable spares the device the code, not the pairing: it is still recorded as newly paired.
  EXPECT_EQ((*cable_report)["security"]["newly_paired"], true);
  // Needed for the refusal below to mean anything. With the place still taken, the next device
  // would be turned away as Busy and the check would pass for the wrong reason.
  ASSERT_TRUE(host.place_freed_after(over_cable->accept().session_id)) << host.lines.all();
  over_cable = base::Err{std::string("done")};

  // A usbmux cable is not: the same request is refused.
  const Device other{Identity::generate(), 13, "Mux Pad"};
  const DeviceIntro other_intro{other.id, other.name, protocol::auth::PairingMethod::WithoutCode, false, nullptr};
  // The request matches the accepted one in method and hello; the kind of cable is the difference
  // that counts.
  auto mux = testing::dial_cable(host.plug_cable("usbmux 0000", server::CableKind::Usbmux));
  ASSERT_TRUE(mux.ok()) << mux.error();
  auto refused = DeviceSession::start(std::move(mux).value(), other.identity, other_intro, testing::small_hello());
  EXPECT_FALSE(refused.ok());
}

// Fills both places, shows that a third device is turned away, then cuts one session and checks
// that the other carries on to a normal goodbye.
TEST(EndToEnd, TwoDevicesStreamATurnedAwayThirdAndALostConnection) {
  Host host(2);
  const Dialer network = [&] { return testing::dial_network(host.network()); };
  const Device a{Identity::generate(), 21, "Pad A"};
  const Device b{Identity::generate(), 22, "Pad B"};
  const Device c{Identity::generate(), 23, "Pad C"};

  auto first = pair_with_code(host, a, network);
  ASSERT_TRUE(first.ok()) << first.error() << "\n" << host.lines.all();
  auto second = pair_with_code(host, b, network);
  ASSERT_TRUE(second.ok()) << second.error() << "\n" << host.lines.all();
  // Both sessions are open by now, so frames on each show that the host serves them at the same
  // time.
  ASSERT_TRUE(first->pump_until([&] { return first->video().frames().size() >= 10; }, 10s));
  ASSERT_TRUE(second->pump_until([&] { return second->video().frames().size() >= 10; }, 10s));

  auto third = pair_with_code(host, c, network);
  ASSERT_FALSE(third.ok());
  // The refusal is checked from both sides, in the device's error and in the host's log. Pumping
  // the first session while waiting keeps its connection read.
  EXPECT_THAT(third.error(), HasSubstr("rejected: Busy"));
  EXPECT_TRUE(first->pump_until([&] { return host.lines.any("refused (Busy)"); }, 5s)) << host.lines.all();

  // A loses its connection mid-stream; B streams on.
  const auto a_id = first->accept().session_id;
  // Drops the connection without a goodbye, which the host must report as control_lost. The
  // session id was read beforehand because the report is looked up by it.
  first->kill();
  const auto a_report = host.report(a_id);
  ASSERT_TRUE(a_report.has_value()) << host.lines.all();
  EXPECT_EQ((*a_report)["end_reason"], "control_lost");

  // B was not read while C was turned away, so only its newer frames count.
  const std::size_t b_frames = second->video().frames().size();
  ASSERT_TRUE(second->pump_until([&] { return second->video().frames().size() >= b_frames + 30; }, 10s));
  const auto& frames = second->video().frames();
  // Starts one past the first newer frame, so both frames of each pair arrived after the count:
  // with 10 old frames the first comparison is 11 with 10. Numbers need only rise here, so a gap
  // is allowed, unlike in expect_clean_stream.
  for (std::size_t i = b_frames + 1; i < frames.size(); ++i) EXPECT_GT(frames[i].frame_id, frames[i - 1].frame_id);
  say_goodbye(*second);
  const auto b_report = host.report(second->accept().session_id);
  ASSERT_TRUE(b_report.has_value());
  // B's session ended by its own goodbye, so the loss of A did not take it down.
  EXPECT_EQ((*b_report)["end_reason"], "client_goodbye");
}

}  // namespace
}  // namespace host_core
