#include "host_core/server.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "host_core/detail/accept.hpp"
#include "host_core/testing/device.hpp"
#include "transport/mux.hpp"
#include "transport/secure/sealed_control.hpp"
#include "transport/testing/memory.hpp"
#include "transport/testing/socket_pair.hpp"
#include "transport/testing/vault.hpp"

namespace host_core::server {
namespace {

using namespace std::chrono_literals;
using protocol::control::Reject;
using protocol::control::RejectReason;
using transport::net::IpAddr;
using transport::secure::keys::Identity;
using transport::secure::sealed_control::SealedControl;
using transport::secure::sealed_datagram::SealedDatagram;
using transport::tcp::TcpStream;
using ::testing::HasSubstr;

const SocketAddr kLoopback{IpAddr::v4(127, 0, 0, 1), 0};

// Every line the server logs, with a way to wait for one.
class Lines {
 public:
  Log sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      changed_.notify_all();
    };
  }
  bool wait_for(const std::string& part, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_locked(part) > 0; });
  }
  std::size_t count(const std::string& part) {
    std::lock_guard lock(mutex_);
    return count_locked(part);
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::size_t count_locked(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// A session host that records what it is given and holds each session until
// the test lets it go (or its stop flag is set).
class FakeHost final : public ConcurrentHost {
 public:
  struct Call {
    std::string device;
    std::string peer;
    Origin origin = Origin::Network;
    std::uint16_t video_port = 0;
    bool sealed = false;
    bool newly_paired = false;
    Panel panel;
    bool stopped = false;  // ended by its stop flag
  };

  explicit FakeHost(std::size_t places = 2) : places_(places) {}

  std::size_t max_sessions() override { return places_; }

  SessionResult<SourceChoice> choose_source(const Panel& panel, const ClientLink& link, const StopFlag&) override {
    if (choosing_) choosing_(link);
    std::lock_guard lock(mutex_);
    last_panel_ = panel;
    if (refuse_) return SourceChoice{SourceChoice::Refuse{*refuse_}};
    return SourceChoice{SourceChoice::Capture{CaptureSource{nullptr, source_width_, source_height_}}};
  }

  SessionResult<void> serve_client(GreetedClient client, const StopFlag& stop) override {
    const auto& link = client.link;
    Call call{link.device.name,
              link.peer.text(),
              link.origin,
              link.video_port,
              dynamic_cast<SealedControl*>(link.control.get()) != nullptr &&
                  dynamic_cast<SealedDatagram*>(link.video.get()) != nullptr,
              link.newly_paired,
              {},
              false};
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      call.panel = last_panel_;
      if (++active_[call.device] > 1) doubled_ = true;
      index = calls_.size();
      calls_.push_back(call);
      changed_.notify_all();
    }
    std::unique_lock lock(mutex_);
    while (!released_.contains(index) && !release_all_) {
      if (stop.load() && !ignore_stop_) {
        calls_[index].stopped = true;
        break;
      }
      changed_.wait_for(lock, 5ms);
    }
    --active_[call.device];
    changed_.notify_all();
    if (platform_failure_) return base::Err{SessionError::platform(PlatformError{"the encoder is gone", {}})};
    return base::ok;
  }

  void idle() override { ++idles_; }

  bool wait_calls(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }
  bool wait_active(const std::string& device, int n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return active_[device] == n; });
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void release(std::size_t index) {
    std::lock_guard lock(mutex_);
    released_.insert(index);
    changed_.notify_all();
  }
  void release_all() {
    std::lock_guard lock(mutex_);
    release_all_ = true;
    changed_.notify_all();
  }
  bool doubled() {
    std::lock_guard lock(mutex_);
    return doubled_;
  }
  void refuse(RejectReason r) {
    std::lock_guard lock(mutex_);
    refuse_ = r;
  }
  // Runs while a source is chosen; set while no session is served.
  void on_choose(std::function<void(const ClientLink&)> choosing) { choosing_ = std::move(choosing); }
  void source(std::uint16_t w, std::uint16_t h) {
    std::lock_guard lock(mutex_);
    source_width_ = w;
    source_height_ = h;
  }
  void fail_for_good() { platform_failure_ = true; }
  // Sessions that go on although they were told to stop.
  void ignore_stop() { ignore_stop_ = true; }
  int idles() const { return idles_.load(); }

 private:
  const std::size_t places_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;           // guarded by mutex_
  std::map<std::string, int> active_;  // guarded by mutex_
  std::set<std::size_t> released_;    // guarded by mutex_
  bool release_all_ = false;          // guarded by mutex_
  bool doubled_ = false;              // guarded by mutex_
  Panel last_panel_;                  // guarded by mutex_
  std::optional<RejectReason> refuse_;  // guarded by mutex_
  std::function<void(const ClientLink&)> choosing_;
  std::uint16_t source_width_ = 1920;  // guarded by mutex_
  std::uint16_t source_height_ = 1080;  // guarded by mutex_
  std::atomic<bool> platform_failure_{false};
  std::atomic<bool> ignore_stop_{false};
  std::atomic<int> idles_{0};
};

// One device: its identity and the channels it keeps open.
struct Device {
  std::string name;
  std::uint64_t id = 1;
  Identity identity = Identity::generate();

  std::shared_ptr<transport::control::ControlChannel> raw;
  std::optional<transport::mux::MuxChannels> mux;
  std::shared_ptr<transport::control::ControlChannel> control;  // sealed
  protocol::auth::AuthResult result;

  // Connects over TCP (multiplexed for the stream listener) and authenticates.
  std::string connect(const SocketAddr& to, bool multiplexed) {
    auto stream = TcpStream::connect(to, 2000ms);
    if (!stream.ok()) return stream.error().text;
    return attach(std::move(stream).value(), multiplexed);
  }
  std::string attach(TcpStream stream, bool multiplexed) {
    if (multiplexed) {
      auto m = transport::mux::open(std::move(stream), transport::mux::kDatagramCapacity,
                                    transport::mux::kControlCapacity);
      if (!m.ok()) return m.error().text();
      mux.emplace(std::move(m).value());
      raw = mux->control;
    } else {
      auto c = transport::control::TcpControl::create(std::move(stream));
      if (!c.ok()) return c.error().text();
      raw = c.value();
    }
    auto link = host_core::testing::device_connect(
        raw, identity, host_core::testing::DeviceIntro{id, name, protocol::auth::PairingMethod::NoPairing, true});
    if (!link.ok()) return link.error();
    control = link->control;
    result = link->result;
    return "";
  }
  // Sends the Hello and waits for the host's answer.
  std::optional<protocol::control::ControlMessage> hello(std::chrono::milliseconds timeout = 5s) {
    auto answer = host_core::testing::device_hello(*control, host_core::testing::sample_hello(), timeout);
    if (!answer.ok()) return std::nullopt;
    return std::move(answer).value();
  }
  bool send_hello() { return control->send(host_core::testing::sample_hello()).ok(); }
};

bool is_busy_reject(const std::optional<protocol::control::ControlMessage>& m) {
  const auto* r = m ? std::get_if<Reject>(&*m) : nullptr;
  return r != nullptr && r->reason == RejectReason::Busy && r->host_version == 6;
}

// A connected pair of loopback TCP streams.
std::pair<TcpStream, TcpStream> tcp_pair() { return transport::testing::tcp_pair().value(); }

std::size_t thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keyring_ = std::shared_ptr<transport::secure::store::Keyring>(
        transport::secure::store::Keyring::create(
            transport::testing::MemoryVault::over(std::make_shared<transport::testing::VaultState>()))
            .value());
    security_ = std::make_shared<pairing::HostSecurity>(pairing::HostLabel{"studio", 42}, keyring_,
                                                        pairing::GateSettings{});
  }

  std::unique_ptr<Device> paired(std::string name, std::uint64_t id) {
    auto d = std::make_unique<Device>();
    d->name = std::move(name);
    d->id = id;
    EXPECT_TRUE(keyring_->remember(PairedPeer::now(d->identity.public_key(), id, d->name)).ok());
    return d;
  }

  // Another connection of an already paired device.
  static std::unique_ptr<Device> same_as(const Device& d) {
    auto again = std::unique_ptr<Device>(new Device{d.name, d.id, d.identity.clone(), {}, {}, {}, {}});
    return again;
  }

  static ServerConfig config() {
    ServerConfig c;
    c.network_addr = kLoopback;
    c.stream_addr = kLoopback;
    c.usb = true;
    c.handshake_timeout = 3s;
    c.turn_away_timeout = 3s;
    c.retry_pause = 10ms;
    return c;
  }

  // For checking that a stop waits out no time-out: each is so long that a
  // stop which waited for one takes more than kStopGuard, however loaded the
  // machine, while one that did not is far within it.
  static constexpr auto kLongWait = 60s;
  static constexpr auto kStopGuard = 30s;
  static ServerConfig config_with_long_waits() {
    ServerConfig c = config();
    c.handshake_timeout = kLongWait;
    c.turn_away_timeout = kLongWait;
    return c;
  }

  Server bind(ServerConfig c = config()) {
    auto s = Server::bind(std::move(c), security_);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return std::move(s).value();
  }

  std::shared_ptr<transport::secure::store::Keyring> keyring_;
  std::shared_ptr<pairing::HostSecurity> security_;
  Lines lines_;
};

// ---- binding and configuration ----

TEST_F(ServerTest, BindRefusesNoTransportAndBindsUsbAlone) {
  ServerConfig none;
  auto failed = Server::bind(none, security_);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().no_transport());
  EXPECT_EQ(failed.error().text(), "every transport is disabled");

  ServerConfig usb_only;
  usb_only.usb = true;
  auto server = Server::bind(usb_only, security_);
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(server.value().network_listener(), nullptr);
  EXPECT_EQ(server.value().stream_listener(), nullptr);
  EXPECT_TRUE(server.value().usb_streams().has_value());
}

TEST_F(ServerTest, BindErrorNamesTheRequestedAddressAndReleasesWhatWasBound) {
  auto taken = transport::tcp::TcpListener::bind(kLoopback).value();
  const auto taken_addr = taken.local_addr().value();
  const auto free_addr = [] {
    auto l = transport::tcp::TcpListener::bind(kLoopback).value();
    return l.local_addr().value();
  }();
  auto c = config();
  c.network_addr = free_addr;
  c.stream_addr = taken_addr;  // the network listener binds first, then this fails
  auto failed = Server::bind(c, security_);
  ASSERT_FALSE(failed.ok());
  ASSERT_NE(failed.error().cannot_listen(), nullptr);
  EXPECT_EQ(failed.error().cannot_listen()->address, taken_addr);
  EXPECT_EQ(failed.error().text(), "cannot listen on " + taken_addr.to_string() + ": " +
                                       base::IoError::from_errno(EADDRINUSE).text);
  EXPECT_TRUE(transport::tcp::TcpListener::bind(free_addr).ok()) << "the network listener was closed again";

  // The responder's address is the one named when discovery cannot bind.
  auto udp = transport::udp::UdpSocket::bind(kLoopback).value();
  auto d = config();
  d.discovery = DiscoveryConfig{"studio", std::nullopt, udp.local_addr().value(), 1};
  auto no_discovery = Server::bind(d, security_);
  ASSERT_FALSE(no_discovery.ok());
  EXPECT_THAT(no_discovery.error().text(), HasSubstr("cannot listen on " + udp.local_addr().value().to_string()));
}

TEST_F(ServerTest, ListenersAreNonBlocking) {
  auto server = bind();
  for (const auto* l : {server.network_listener(), server.stream_listener()}) {
    ASSERT_NE(l, nullptr);
    EXPECT_NE(::fcntl(l->fd(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(l->local_addr().port, 0);
  }
}

TEST(Announcement, OnlyAnIpv4UnspecifiedListenerWithAPortIsAnnounced) {
  struct Case {
    const char* what;
    SocketAddr address;
    std::uint16_t announced;
  } const kCases[] = {
      {"0.0.0.0 with a port", *SocketAddr::parse("0.0.0.0:47800"), 47800},
      {"loopback", *SocketAddr::parse("127.0.0.1:47801"), 0},
      {"IPv6 unspecified", *SocketAddr::parse("[::]:47800"), 0},
      {"no port", *SocketAddr::parse("0.0.0.0:0"), 0},
  };
  for (const auto& c : kCases) EXPECT_EQ(detail::announced_port(c.address), c.announced) << c.what;
}

TEST_F(ServerTest, LoopbackListenersAnnounceNothingAndDiscoveryStaysOff) {
  auto c = config();
  c.discovery = DiscoveryConfig{"studio", std::nullopt, kLoopback, 7};
  auto server = bind(c);
  EXPECT_FALSE(server.announcement().has_value());
  ASSERT_TRUE(server.discovery_addr().has_value());
  EXPECT_NE(server.discovery_addr()->port, 0);
  base::ThreadScope scope;
  ASSERT_TRUE(server.spawn_discovery(scope, [] { return true; }, lines_.sink()).ok());
  EXPECT_EQ(scope.reap(), 0u);
  EXPECT_EQ(lines_.all(), std::vector<std::string>{
                              "discovery: off, no listener is on 0.0.0.0, so nothing can be announced to the network"});

  auto without = bind();
  EXPECT_FALSE(without.announcement().has_value());
  EXPECT_FALSE(without.discovery_addr().has_value());
}

TEST(HostName, ScutilNameWinsWhenItPrintsOne) {
  struct Case {
    const char* what;
    std::optional<std::string> scutil;
    const char* expected;
  } const kCases[] = {
      {"scutil failed", std::nullopt, "box"},
      {"only white space", std::string(" \n\t"), "box"},
      {"a name", std::string("Studio-Mac\n"), "Studio-Mac.local"},
  };
  for (const auto& c : kCases) EXPECT_EQ(detail::host_name_from("box", c.scutil), c.expected) << c.what;

  auto here = DiscoveryConfig::for_this_host();
  EXPECT_FALSE(here.host_name.empty());
  EXPECT_EQ(here.host_id, transport::discovery::host_id_from_name(here.host_name));
  EXPECT_EQ(here.address, *SocketAddr::parse("0.0.0.0:47802"));
  EXPECT_FALSE(here.language.has_value());
}

TEST(UiLanguage, FirstPreferredLanguageOrNone) {
  struct Languages final : UiLanguages {
    std::vector<std::string> list;
    std::vector<std::string> preferred() override { return list; }
  } languages;
  EXPECT_FALSE(ui_language(languages).has_value());
  languages.list = {"fr-FR", "en-US"};
  EXPECT_EQ(ui_language(languages), HostLanguage::from_system("fr-FR"));
}

TEST(Pause, ReturnsAtOnceWhenStopped) {
  StopFlag stop{true};
  auto start = std::chrono::steady_clock::now();
  pause(10s, stop);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(AcceptErrorLine, LoggedOncePerCauseThenOncePerInterval) {
  detail::LogThrottle throttle;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_TRUE(throttle.should_log("Too many open files", t0));
  EXPECT_FALSE(throttle.should_log("Too many open files", t0 + 50ms));
  EXPECT_FALSE(throttle.should_log("Too many open files", t0 + detail::LogThrottle::kInterval - 1ms));
  EXPECT_TRUE(throttle.should_log("Too many open files", t0 + detail::LogThrottle::kInterval));
  EXPECT_TRUE(throttle.should_log("Bad file descriptor", t0 + detail::LogThrottle::kInterval + 1ms));
}

TEST(HandshakeGateTest, BoundsAllAndEachSourceAndTakesBackWhatIsDropped) {
  detail::HandshakeGate gate(3, 2);
  auto a1 = gate.try_enter("10.0.0.1");
  auto a2 = gate.try_enter("10.0.0.1");
  ASSERT_TRUE(a1.ok() && a2.ok());
  auto a3 = gate.try_enter("10.0.0.1");
  ASSERT_FALSE(a3.ok());
  EXPECT_TRUE(a3.error().per_source);
  EXPECT_EQ(a3.error().limit, 2u);
  auto b1 = gate.try_enter("10.0.0.2");
  ASSERT_TRUE(b1.ok());
  auto c1 = gate.try_enter("10.0.0.3");
  ASSERT_FALSE(c1.ok());
  EXPECT_FALSE(c1.error().per_source);
  EXPECT_EQ(c1.error().limit, 3u);
  EXPECT_EQ(gate.held(), 3u);

  a1.value().release();
  EXPECT_EQ(gate.held(), 2u);
  EXPECT_TRUE(gate.try_enter("10.0.0.3").ok()) << "a dropped share is room again";
  {
    auto moved = std::move(b1).value();
    EXPECT_TRUE(moved.held());
  }
  EXPECT_EQ(gate.held(), 1u);
}

TEST(ConnectionLogTest, FirstLineThenOneSummaryAMinute) {
  std::vector<std::string> written;
  detail::ConnectionLog lines([&](std::string_view l) { written.emplace_back(l); });
  using detail::LineKind;
  const auto t0 = detail::ConnectionLog::Clock::time_point{} + 1h;
  lines.write(LineKind::Connected, "10.0.0.2", "session: 10.0.0.2:1 connected (network)", t0);
  for (int i = 2; i <= 500; ++i) {
    lines.write(LineKind::Connected, "10.0.0.2", fmt::format("session: 10.0.0.2:{} connected (network)", i),
                t0 + i * 10ms);
  }
  // Another kind and another source have their own first lines.
  lines.write(LineKind::NotLetIn, "10.0.0.2", "session: 10.0.0.2:7 not let in: message is truncated", t0 + 1s);
  lines.write(LineKind::Connected, "10.0.0.9", "session: 10.0.0.9:1 connected (network)", t0 + 1s);
  lines.flush(t0 + 59s);
  EXPECT_EQ(written, (std::vector<std::string>{"session: 10.0.0.2:1 connected (network)",
                                                "session: 10.0.0.2:7 not let in: message is truncated",
                                                "session: 10.0.0.9:1 connected (network)"}));
  written.clear();

  lines.flush(t0 + 60s);
  EXPECT_EQ(written, (std::vector<std::string>{
                         "session: 10.0.0.2:500 connected (network) and 498 more from 10.0.0.2 in the last minute"}));
  written.clear();

  // The flood goes on: one more summary for the next minute, a single line as it is.
  lines.write(LineKind::Connected, "10.0.0.2", "session: 10.0.0.2:501 connected (network)", t0 + 61s);
  lines.flush(t0 + 119s);
  EXPECT_TRUE(written.empty());
  lines.flush(t0 + 120s);
  EXPECT_EQ(written, (std::vector<std::string>{"session: 10.0.0.2:501 connected (network)"}));
  written.clear();

  // A quiet minute: the next line goes out whole at once.
  lines.flush(t0 + 181s);
  lines.write(LineKind::Connected, "10.0.0.2", "session: 10.0.0.2:502 connected (network)", t0 + 182s);
  EXPECT_EQ(written, (std::vector<std::string>{"session: 10.0.0.2:502 connected (network)"}));
  written.clear();

  // What is still counted when serving ends goes out then.
  lines.write(LineKind::Connected, "10.0.0.2", "session: 10.0.0.2:503 connected (network)", t0 + 183s);
  lines.write(LineKind::Connected, "10.0.0.2", "session: 10.0.0.2:504 connected (network)", t0 + 184s);
  lines.flush_all();
  EXPECT_EQ(written, (std::vector<std::string>{
                         "session: 10.0.0.2:504 connected (network) and 1 more from 10.0.0.2 in the last minute"}));
}

TEST(ConnectionLogTest, SourcesBeyondTheTableShareOneEntry) {
  std::vector<std::string> written;
  detail::ConnectionLog lines([&](std::string_view l) { written.emplace_back(l); });
  const auto t0 = detail::ConnectionLog::Clock::time_point{} + 1h;
  for (std::size_t i = 0; i < detail::ConnectionLog::kMaxSources + 100; ++i) {
    lines.write(detail::LineKind::ClosedAuthenticating, fmt::format("10.1.{}.{}", i / 256, i % 256), fmt::format("closed {}", i), t0);
  }
  EXPECT_EQ(written.size(), detail::ConnectionLog::kMaxSources + 1);
  EXPECT_EQ(written.back(), fmt::format("closed {}", detail::ConnectionLog::kMaxSources));
  written.clear();
  lines.flush(t0 + 60s);
  EXPECT_EQ(written, (std::vector<std::string>{fmt::format(
                         "closed {} and 98 more from other addresses in the last minute",
                         detail::ConnectionLog::kMaxSources + 99)}));
}

TEST(CloseLink, ActsOnlyOnce) {
  int calls = 0;
  CloseLink close([&] { ++calls; });
  auto copy = close;
  close();
  copy();
  close();
  EXPECT_EQ(calls, 1);
}

// ---- opening and securing ----

TEST_F(ServerTest, EveryOriginBecomesASealedLinkWithItsVideoPort) {
  auto server = bind();
  const auto stream_port = server.stream_listener()->local_addr().port;
  struct Case {
    const char* what;
    Origin origin;
    std::optional<CableKind> cable;
    bool multiplexed;
    bool cable_trusted;
  } const kCases[] = {
      {"network", Origin::Network, std::nullopt, false, false},
      {"stream listener", Origin::Stream, std::nullopt, true, false},
      {"accessory cable", Origin::Usb, CableKind::AccessoryLink, true, true},
      {"usbmux cable", Origin::Usb, CableKind::Usbmux, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto device = paired(c.what, 10 + static_cast<std::uint64_t>(c.origin));
    auto [device_end, host_end] = tcp_pair();
    Incoming incoming{Peer::named("cable 1"), Incoming::Tcp{std::move(host_end)}, c.origin};
    if (c.origin == Origin::Network) incoming.peer = Peer::network(device_end.local_addr().value());
    if (c.cable) {
      incoming.connection =
          Incoming::Cable{transport::stream::BoxedStream::create(std::move(std::get<Incoming::Tcp>(incoming.connection).socket)).value(),
                          *c.cable};
    }
    std::string device_error;
    std::thread device_thread([&, stream = std::move(device_end)]() mutable {
      device_error = device->attach(std::move(stream), c.multiplexed);
    });
    auto raw = server.open_link(std::move(incoming));
    ASSERT_TRUE(raw.ok()) << raw.error().text();
    EXPECT_EQ(raw.value().cable_trusted, c.cable_trusted);
    const std::uint16_t expected_port =
        c.origin == Origin::Network ? raw.value().video_port : c.origin == Origin::Stream ? stream_port : 1;
    EXPECT_EQ(raw.value().video_port, expected_port);
    auto close = raw.value().close_link;
    auto link = server.secure(std::move(raw).value());
    device_thread.join();
    ASSERT_TRUE(link.ok()) << link.error().second.text();
    EXPECT_EQ(device_error, "");
    EXPECT_EQ(link.value().device.name, c.what);
    EXPECT_EQ(link.value().origin, c.origin);
    EXPECT_EQ(link.value().video_port, expected_port);
    EXPECT_NE(dynamic_cast<SealedControl*>(link.value().control.get()), nullptr);
    EXPECT_NE(dynamic_cast<SealedDatagram*>(link.value().video.get()), nullptr);
    if (c.origin == Origin::Network) {
      EXPECT_NE(expected_port, 0);
      EXPECT_NE(expected_port, server.network_listener()->local_addr().port);
    }
    close();
  }
}

TEST_F(ServerTest, ProbeOfALinkThatSealedNothing) {
  auto device = paired("Pad", 3);
  auto counters = std::make_shared<transport::secure::sealed_datagram::SealCounters>();
  PairedPeer peer = *keyring_->peer(device->identity.public_key());
  SecurityProbe probe(peer, counters, true);
  EXPECT_EQ(probe.log_line(), "Pad (" + peer.key.fingerprint() +
                                  "): 0 datagrams sealed (0.00 us each, 0.0 ms in all), 0 opened (0.00 us each), 0 "
                                  "rejected, 0 replayed");
  counters->sealed = 4;
  counters->seal_ns = 10'000;
  counters->opened = 2;
  counters->open_ns = 5'000;
  counters->replayed = 1;
  EXPECT_THAT(probe.log_line(), HasSubstr("4 datagrams sealed (2.50 us each, 0.0 ms in all), 2 opened (2.50 us each), "
                                          "0 rejected, 1 replayed"));
  auto report = probe.report();
  EXPECT_EQ(report.device_name, "Pad");
  EXPECT_EQ(report.device_key, peer.key.fingerprint());
  EXPECT_TRUE(report.newly_paired);
  EXPECT_EQ(report.video.sealed, 4u);
}

// ---- serving a link ----

// A held link for serve_link: a sealed pair over loopback, the device side kept.
struct HeldLink {
  std::unique_ptr<Device> device;
  std::optional<ClientLink> link;
  int closes = 0;
};

class ServeLinkTest : public ServerTest {
 protected:
  HeldLink secured(Server& server, std::string name, std::uint64_t id) {
    HeldLink held{paired(std::move(name), id), std::nullopt, 0};
    auto [device_end, host_end] = tcp_pair();
    Incoming incoming{Peer::network(device_end.local_addr().value()), Incoming::Tcp{std::move(host_end)},
                      Origin::Network};
    std::thread device_thread(
        [&, stream = std::move(device_end)]() mutable { EXPECT_EQ(held.device->attach(std::move(stream), false), ""); });
    auto raw = server.open_link(std::move(incoming));
    EXPECT_TRUE(raw.ok());
    auto link = server.secure(std::move(raw).value());
    device_thread.join();
    EXPECT_TRUE(link.ok());
    held.link.emplace(std::move(link).value());
    return held;
  }
};

struct Oriented final : orientation::OrientationPolicy {
  explicit Oriented(std::optional<orientation::OrientationChoice> c) : choice(c) {}
  std::optional<orientation::OrientationChoice> for_session(const PairedPeer&) override { return choice; }
  std::optional<orientation::OrientationChoice> guest_rotated(const PairedPeer&, orientation::Orientation) override {
    return std::nullopt;
  }
  std::optional<orientation::OrientationChoice> choice;
};

TEST_F(ServeLinkTest, PanelAndStartingOrientation) {
  using orientation::Orientation;
  struct Case {
    const char* what;
    std::optional<orientation::OrientationChoice> choice;
    std::uint16_t source_w, source_h;
    std::uint16_t panel_w, panel_h;
    protocol::control::PhysicalSize physical;
    const char* line;
  } const kCases[] = {
      {"landscape choice", orientation::OrientationChoice{Orientation::Landscape, true}, 1920, 1080, 2388, 1668,
       {160, 115}, "session: Pad in landscape, following its rotation"},
      {"portrait choice", orientation::OrientationChoice{Orientation::Portrait, false}, 1920, 1080, 1668, 2388,
       {115, 160}, "session: Pad in portrait"},
      {"no choice, tall source", std::nullopt, 1080, 1920, 2388, 1668, {160, 115}, "session: Pad in portrait"},
      {"no choice, wide source", std::nullopt, 1920, 1080, 2388, 1668, {160, 115}, "session: Pad in landscape"},
  };
  std::uint64_t id = 20;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Lines lines;
    FakeHost host;
    host.source(c.source_w, c.source_h);
    host.release_all();
    auto server = bind().with_orientation(std::make_shared<Oriented>(c.choice));
    auto held = secured(server, "Pad", ++id);
    auto hello = host_core::testing::sample_hello();
    hello.display_width = 1668;
    hello.display_height = 2388;
    hello.physical_size = protocol::control::PhysicalSize{115, 160};
    ASSERT_TRUE(held.device->control->send(hello).ok());
    OneAtATime state;
    auto r = server.serve_link(std::move(*held.link), CloseLink([&] { ++held.closes; }), Single{&state}, host,
                               lines.sink());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(held.closes, 1);
    ASSERT_EQ(host.calls().size(), 1u);
    const auto panel = host.calls()[0].panel;
    EXPECT_EQ(panel.display_width, c.panel_w);
    EXPECT_EQ(panel.display_height, c.panel_h);
    EXPECT_EQ(panel.physical_size, c.physical);
    EXPECT_EQ(lines.count(c.line), 1u);
    if (!c.choice) {
      EXPECT_EQ(lines.count("following its rotation"), 0u);
    }
    EXPECT_EQ(state.running.key, held.device->identity.public_key());  // cleared by the engine, not here
  }
}

TEST_F(ServeLinkTest, EarlyEndsCloseTheLinkOnceWithTheirMessage) {
  auto server = bind(([] {
    auto c = config();
    c.handshake_timeout = 200ms;
    return c;
  })());
  FakeHost host;

  // No Hello in time.
  {
    auto held = secured(server, "Quiet", 30);
    OneAtATime state;
    auto r = server.serve_link(std::move(*held.link), CloseLink([&] { ++held.closes; }), Single{&state}, host,
                               lines_.sink());
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text(), HasSubstr("handshake with "));
    EXPECT_EQ(held.closes, 1);
  }
  // The host refuses the source: the device hears the reason.
  {
    host.refuse(RejectReason::NoCommonCodec);
    auto held = secured(server, "Refused", 31);
    ASSERT_TRUE(held.device->send_hello());
    OneAtATime state;
    const auto peer = held.link->peer.text();
    auto r = server.serve_link(std::move(*held.link), CloseLink([&] { ++held.closes; }), Single{&state}, host,
                               lines_.sink());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), peer + " refused (NoCommonCodec) for its 2732x2048 panel");
    EXPECT_EQ(held.closes, 1);
    auto answer = held.device->control->recv(2s);
    ASSERT_TRUE(answer.ok() && answer->has_value());
    EXPECT_EQ(std::get<Reject>(**answer).reason, RejectReason::NoCommonCodec);
  }
  // A stopping registry.
  {
    auto held = secured(server, "Late", 32);
    ASSERT_TRUE(held.device->send_hello());
    DeviceSessions sessions;
    sessions.stop_all();
    auto slot = std::make_shared<SessionSlot>();
    auto r = server.serve_link(std::move(*held.link), CloseLink([&] { ++held.closes; }), Shared{slot, &sessions},
                               host, lines_.sink());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Late connected while the host stops");
    EXPECT_TRUE(slot->stop.load());
    EXPECT_EQ(held.closes, 1);
  }
  // Stopped while its source was chosen: by the host stopping, or by a
  // newer connection of the device taking its place.
  for (const bool superseded : {false, true}) {
    SCOPED_TRACE(superseded ? "taken over" : "the host stops");
    auto held = secured(server, "Chosen", superseded ? 34 : 33);
    ASSERT_TRUE(held.device->send_hello());
    DeviceSessions sessions;
    auto slot = std::make_shared<SessionSlot>();
    bool link_knew = false;
    FakeHost chooser;
    chooser.on_choose([&](const ClientLink& link) {
      if (superseded) {
        slot->superseded.store(true);
        slot->stop.store(true);
      } else {
        sessions.stop_all();
      }
      link_knew = link.superseded && link.superseded->load();
    });
    auto r = server.serve_link(std::move(*held.link), CloseLink([&] { ++held.closes; }), Shared{slot, &sessions},
                               chooser, lines_.sink());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), superseded
                                    ? "Chosen's earlier connection gave way to a newer one before its session started"
                                    : "Chosen connected while the host stops");
    EXPECT_EQ(link_knew, superseded) << "the host sees what stopped it";
    EXPECT_EQ(held.closes, 1);
  }
}

TEST(RejectAfterHello, RejectsBusyEvenWhenTheDeviceSaysNothing) {
  auto [a, b] = transport::testing::MemoryControl::pair();
  reject_after_hello(*a, 20ms);
  auto got = b->recv(1s);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(std::get<Reject>(**got), (Reject{6, RejectReason::Busy}));
}

// ---- the registry ----

TEST(DeviceSessionsTest, TakeOverReplacesTheSameDeviceAndFillsUp) {
  DeviceSessions sessions;
  auto a = Identity::generate().public_key();
  auto b = Identity::generate().public_key();
  auto c = Identity::generate().public_key();
  auto first = std::make_shared<SessionSlot>();
  auto admitted = std::make_shared<std::atomic<std::size_t>>(3);
  EXPECT_EQ(sessions.take_over(a, first, 2), TakeOver::Registered);
  EXPECT_EQ(sessions.take_over(b, std::make_shared<SessionSlot>(), 2), TakeOver::Registered);
  EXPECT_EQ(sessions.take_over(c, std::make_shared<SessionSlot>(), 2), TakeOver::Full);

  // The older session ends as soon as it is told to.
  std::thread older([&] {
    SessionThreadGuard guard(admitted, sessions, first);
    while (!first->stop.load()) std::this_thread::sleep_for(1ms);
  });
  auto second = std::make_shared<SessionSlot>();
  EXPECT_EQ(sessions.take_over(a, second, 2), TakeOver::Registered);
  older.join();
  EXPECT_TRUE(first->ended.load());
  EXPECT_TRUE(first->superseded.load());
  EXPECT_EQ(sessions.size(), 2u);
  EXPECT_TRUE(sessions.holds(a));
  EXPECT_EQ(admitted->load(), 2u);

  sessions.stop_all();
  EXPECT_TRUE(second->stop.load());
  EXPECT_FALSE(second->superseded.load()) << "stopping takes nothing over";
  auto late = std::make_shared<SessionSlot>();
  EXPECT_EQ(sessions.take_over(c, late, 2), TakeOver::Stopping);
  EXPECT_TRUE(late->stop.load());
}

// ---- serving modes ----

// Runs a serving mode on its own thread; stops and joins it on the way out.
class Serving {
 public:
  template <class Body>
  explicit Serving(Body body)
      : thread_([this, body] {
          result_ = body(stop_);
          done_.store(true);
        }) {}
  ~Serving() { stop(); }
  std::chrono::milliseconds stop() {
    auto start = std::chrono::steady_clock::now();
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }
  // Read only after stop() joined the serving thread.
  const std::optional<base::Result<void, ServeError>>& result() const { return result_; }
  bool done() const { return done_.load(); }

 private:
  StopFlag stop_{false};
  std::atomic<bool> done_{false};
  std::optional<base::Result<void, ServeError>> result_;
  std::thread thread_;
};

TEST_F(ServerTest, ConcurrentServingRefusesTheThirdDeviceAndReplacesAReconnect) {
  auto server = bind(config_with_long_waits());
  const auto addr = server.network_listener()->local_addr();
  FakeHost host(2);
  Serving serving([&](const StopFlag& stop) { return server.run_concurrent(host, 2, stop, lines_.sink()); });

  auto a = paired("Pad A", 1);
  auto b = paired("Pad B", 2);
  auto c = paired("Pad C", 3);
  ASSERT_EQ(a->connect(addr, false), "");
  ASSERT_TRUE(a->send_hello());
  ASSERT_TRUE(host.wait_calls(1));  // so A's session is the first call
  ASSERT_EQ(b->connect(addr, false), "");
  ASSERT_TRUE(b->send_hello());
  ASSERT_TRUE(host.wait_calls(2));

  ASSERT_EQ(c->connect(addr, false), "");
  EXPECT_TRUE(is_busy_reject(c->hello()));
  EXPECT_TRUE(lines_.wait_for("refused (Busy) for its 2732x2048 panel"));

  // A again, while its first session runs: that one is stopped and replaced.
  auto again = same_as(*a);
  ASSERT_EQ(again->connect(addr, false), "");
  ASSERT_TRUE(again->send_hello());
  ASSERT_TRUE(host.wait_calls(3));
  auto calls = host.calls();
  EXPECT_TRUE(calls[0].stopped);
  EXPECT_EQ(calls[2].device, "Pad A");
  EXPECT_FALSE(host.doubled());
  for (const auto& call : calls) {
    EXPECT_TRUE(call.sealed);
    EXPECT_EQ(call.origin, Origin::Network);
    EXPECT_NE(call.video_port, 0);
  }
  EXPECT_EQ(lines_.count("host: up to 2 devices at the same time"), 1u);

  const auto took = serving.stop();
  ASSERT_TRUE(serving.result().has_value());
  EXPECT_TRUE(serving.result()->ok());
  EXPECT_LT(took, kStopGuard) << "every serving thread is joined after the stop flag, none waits out a time-out";
  EXPECT_TRUE(host.calls()[1].stopped);
}

TEST_F(ServerTest, StoppingDoesNotWaitForADeviceThatNeverSpeaks) {
  for (bool concurrent : {true, false}) {
    SCOPED_TRACE(concurrent ? "concurrent" : "one at a time");
    Lines lines;
    auto server = bind(config_with_long_waits());
    FakeHost host(2);
    Serving serving([&](const StopFlag& stop) {
      return concurrent ? server.run_concurrent(host, 2, stop, lines.sink()) : server.run(host, stop, lines.sink());
    });
    auto silent = TcpStream::connect(server.network_listener()->local_addr(), 2000ms).value();
    ASSERT_TRUE(lines.wait_for("session: " + silent.local_addr().value().to_string() + " connected (network)"));
    const auto took = serving.stop();
    EXPECT_LT(took, kStopGuard) << "the silent device's handshake is not waited for";
    ASSERT_TRUE(serving.result().has_value());
    EXPECT_TRUE(serving.result()->ok());
  }
}

TEST_F(ServerTest, AnIdleHostIsToldSoInBothModes) {
  for (bool concurrent : {true, false}) {
    auto server = bind();
    FakeHost host(2);
    Serving serving([&](const StopFlag& stop) {
      return concurrent ? server.run_concurrent(host, 2, stop, lines_.sink()) : server.run(host, stop, lines_.sink());
    });
    for (int i = 0; i < 500 && host.idles() < 3; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_GE(host.idles(), 3) << (concurrent ? "concurrent" : "one at a time");
  }
}

TEST_F(ServerTest, ConcurrentServingServesEveryOrigin) {
  auto server = bind();
  FakeHost host(3);
  Serving serving([&](const StopFlag& stop) { return server.run_concurrent(host, 3, stop, lines_.sink()); });

  auto over_stream = paired("Stream Pad", 1);
  ASSERT_EQ(over_stream->connect(server.stream_listener()->local_addr(), true), "");
  ASSERT_TRUE(over_stream->send_hello());

  auto cable = paired("Cable Pad", 2);
  auto [device_end, host_end] = tcp_pair();
  ASSERT_TRUE(server.usb_streams()->send(
      UsbStream{"accessory 1", transport::stream::BoxedStream::create(std::move(host_end)).value(),
                CableKind::AccessoryLink}));
  ASSERT_EQ(cable->attach(std::move(device_end), true), "");
  ASSERT_TRUE(cable->send_hello());

  ASSERT_TRUE(host.wait_calls(2));
  std::map<std::string, FakeHost::Call> by_device;
  for (const auto& call : host.calls()) by_device[call.device] = call;
  EXPECT_EQ(by_device["Stream Pad"].origin, Origin::Stream);
  EXPECT_EQ(by_device["Stream Pad"].video_port, server.stream_listener()->local_addr().port);
  EXPECT_EQ(by_device["Cable Pad"].origin, Origin::Usb);
  EXPECT_EQ(by_device["Cable Pad"].video_port, 1);
  EXPECT_EQ(by_device["Cable Pad"].peer, "accessory 1");
  EXPECT_TRUE(lines_.wait_for("session: accessory 1 connected (usb)"));
}

TEST_F(ServerTest, APlatformFailureEndsConcurrentServing) {
  auto server = bind();
  FakeHost host(2);
  host.fail_for_good();
  host.release_all();
  Serving serving([&](const StopFlag& stop) { return server.run_concurrent(host, 2, stop, lines_.sink()); });
  auto a = paired("Pad", 1);
  ASSERT_EQ(a->connect(server.network_listener()->local_addr(), false), "");
  ASSERT_TRUE(a->send_hello());
  for (int i = 0; i < 200 && !serving.done(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(serving.done()) << "serving ends by itself";
  serving.stop();
  ASSERT_TRUE(serving.result().has_value());
  ASSERT_FALSE(serving.result()->ok());
  EXPECT_EQ(serving.result()->error().text(), "the encoder is gone");
}

TEST_F(ServerTest, OneAtATimeLetsTheSameDeviceBackAndTurnsAnotherAway) {
  auto server = bind(config_with_long_waits());
  const auto addr = server.network_listener()->local_addr();
  FakeHost host(1);
  Serving serving([&](const StopFlag& stop) { return server.run(host, stop, lines_.sink()); });

  auto a = paired("Pad A", 1);
  ASSERT_EQ(a->connect(addr, false), "");
  ASSERT_TRUE(a->send_hello());
  ASSERT_TRUE(host.wait_calls(1));

  auto b = paired("Pad B", 2);
  ASSERT_EQ(b->connect(addr, false), "");
  EXPECT_TRUE(is_busy_reject(b->hello()));
  EXPECT_TRUE(lines_.wait_for("host: Pad B ("));
  EXPECT_EQ(lines_.count("turned away (network): a session with another device is running"), 1u);
  EXPECT_EQ(lines_.count("while a session runs: checking which device it is"), 1u);

  auto again = same_as(*a);
  ASSERT_EQ(again->connect(addr, false), "");
  ASSERT_TRUE(again->send_hello());
  ASSERT_TRUE(host.wait_calls(2));
  EXPECT_TRUE(host.calls()[0].stopped);
  EXPECT_EQ(host.calls()[1].device, "Pad A");
  EXPECT_TRUE(host.calls()[1].sealed);
  EXPECT_EQ(lines_.count("host: Pad A connected again ("), 1u);
  EXPECT_FALSE(host.doubled());

  const auto took = serving.stop();
  ASSERT_TRUE(serving.result().has_value());
  EXPECT_TRUE(serving.result()->ok());
  EXPECT_LT(took, kStopGuard) << "the stopped session and every thread end after the stop flag, not after a time-out";
  EXPECT_EQ(server.busy_count(), 0u);
}

TEST_F(ServerTest, OneAtATimeTurnsAwayAReconnectWhoseEarlierSessionWillNotEnd) {
  auto server = bind();
  const auto addr = server.network_listener()->local_addr();
  FakeHost host(1);
  host.ignore_stop();
  Serving serving([&](const StopFlag& stop) { return server.run(host, stop, lines_.sink()); });

  auto a = paired("Pad A", 1);
  ASSERT_EQ(a->connect(addr, false), "");
  ASSERT_TRUE(a->send_hello());
  ASSERT_TRUE(host.wait_calls(1));

  auto again = same_as(*a);
  ASSERT_EQ(again->connect(addr, false), "");
  EXPECT_TRUE(is_busy_reject(again->hello(6s)));
  EXPECT_EQ(lines_.count("host: Pad A's earlier session did not end within 3 s; the new connection is turned away"),
            1u);
  EXPECT_EQ(host.calls().size(), 1u);
  host.release_all();
}

TEST_F(ServerTest, TheNinthTurnedAwayConnectionIsClosedAtOnce) {
  auto server = bind();
  const auto addr = server.network_listener()->local_addr();
  StopFlag stop{false};
  auto [tx, rx] = base::channel<Handover>();
  Server::AcceptHooks hooks{[] { return false; }, {}, [&] { return stop.load(); }, lines_.sink()};
  std::thread acceptor([&, tx = tx] { server.accept_loop(tx, hooks); });

  std::vector<TcpStream> waiting;
  for (int i = 0; i < 8; ++i) waiting.push_back(TcpStream::connect(addr, 2000ms).value());
  for (int i = 0; i < 500 && server.busy_count() < 8; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server.busy_count(), 8u);
  EXPECT_EQ(lines_.count("turned away (network): a session is running"), 8u);

  auto ninth = TcpStream::connect(addr, 2000ms).value();
  ASSERT_TRUE(lines_.wait_for("a session is running and 8 clients are already being turned away"));
  ASSERT_TRUE(ninth.set_read_timeout(2s).ok());
  std::array<std::uint8_t, 16> buffer{};
  auto read = ninth.read(buffer);
  EXPECT_TRUE(!read.ok() || read.value() == 0) << "closed without a word";

  // The others hear Busy once they speak (or their time is up).
  auto first = transport::control::TcpControl::create(std::move(waiting[0])).value();
  ASSERT_TRUE(first->send(host_core::testing::sample_hello()).ok());
  auto answer = first->recv(3s);
  ASSERT_TRUE(answer.ok() && answer->has_value());
  EXPECT_TRUE(is_busy_reject(**answer));

  waiting.clear();
  first.reset();
  for (int i = 0; i < 500 && server.busy_count() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server.busy_count(), 0u);
  stop.store(true);
  acceptor.join();
}

TEST_F(ServerTest, ABusyThreadMayOutliveTheServer) {
  auto server = std::make_unique<Server>(bind());
  const auto addr = server->network_listener()->local_addr();
  StopFlag stop{false};
  auto [tx, rx] = base::channel<Handover>();
  Server::AcceptHooks hooks{[] { return false; }, {}, [&] { return stop.load(); }, lines_.sink()};
  std::thread acceptor([&, tx = tx] { server->accept_loop(tx, hooks); });
  auto client = transport::control::TcpControl::create(TcpStream::connect(addr, 2000ms).value()).value();
  for (int i = 0; i < 500 && server->busy_count() < 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server->busy_count(), 1u);
  stop.store(true);
  acceptor.join();
  server.reset();

  // The busy thread still answers, then gives its place back to a counter it shares.
  ASSERT_TRUE(client->send(host_core::testing::sample_hello()).ok());
  auto answer = client->recv(3s);
  ASSERT_TRUE(answer.ok() && answer->has_value());
  EXPECT_TRUE(is_busy_reject(**answer));
}

TEST_F(ServerTest, AFloodOfConnectionsLeavesTheThreadCountBoundedAndTheHostServing) {
  auto c = config();
  c.handshake_timeout = 500ms;
  c.turn_away_timeout = 500ms;
  auto server = bind(c);
  const auto addr = server.network_listener()->local_addr();
  FakeHost host(2);
  Serving serving([&](const StopFlag& stop) { return server.run_concurrent(host, 2, stop, lines_.sink()); });

  const auto before = thread_count();
  std::size_t most = before;
  for (int i = 0; i < 500; ++i) {
    auto s = TcpStream::connect(addr, 2000ms);
    ASSERT_TRUE(s.ok());
    if (i % 25 == 0) most = std::max(most, thread_count());
  }
  // At most 4 from this address without a place, 3 with one, 8 turned away.
  EXPECT_LT(most, before + 40) << "threads before: " << before;

  auto device = paired("Pad", 1);
  bool served = false;
  for (int attempt = 0; attempt < 20 && !served; ++attempt) {
    auto d = same_as(*device);
    if (d->connect(addr, false) == "" && d->send_hello()) served = host.wait_calls(1, 2s);
  }
  EXPECT_TRUE(served);
  EXPECT_LT(thread_count(), before + 40);
}

// What a hostile peer or a loaded machine does, in both serving modes: a
// flood of silent connections from one address keeps no paired device from
// another out, and a loop of connections that fail at once neither grows the
// threads past the stated bound nor floods the log.
TEST_F(ServerTest, FloodsKeepNoPairedDeviceOutAndStayWithinTheirBounds) {
  struct Mode {
    const char* name;
    std::size_t places;
  };
  const Mode kModes[] = {{"concurrent", 2}, {"one at a time", 1}};
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.name);
    Lines lines;
    auto c = config();
    c.handshake_timeout = 30s;  // the silent ones would hold their handshakes that long
    auto server = bind(c);
    const auto addr = server.network_listener()->local_addr();
    FakeHost host(mode.places);
    const auto before = thread_count();
    Serving serving([&](const StopFlag& stop) {
      return mode.places > 1 ? server.run_concurrent(host, mode.places, stop, lines.sink())
                             : server.run(host, stop, lines.sink());
    });
    // The serving thread and "acceptor", the places and one more, the "busy"
    // threads and the connections that have no place yet.
    const std::size_t bound = before + 2 + mode.places + 1 + kMaxTurnAway + kHandshakes;
    std::size_t most = 0;

    std::vector<TcpStream> silent;
    for (int i = 0; i < 500; ++i) {
      auto s = transport::testing::connect_from(IpAddr::v4(127, 0, 0, 2), addr);
      ASSERT_TRUE(s.ok()) << s.error().text;
      silent.push_back(std::move(s).value());
      if (i % 25 == 0) most = std::max(most, thread_count());
    }
    auto device = paired(std::string("Pad ") + mode.name, 1);
    ASSERT_EQ(device->connect(addr, false), "") << "the paired device is let in";
    ASSERT_TRUE(device->send_hello());
    ASSERT_TRUE(host.wait_calls(1, 60s)) << "its session starts while the 500 stay open";
    EXPECT_EQ(host.calls()[0].device, std::string("Pad ") + mode.name);
    EXPECT_EQ(lines.count("a session with another device is running"), 0u);
    if (mode.places == 1) {
      EXPECT_EQ(lines.count("while the host was still authenticating another connection"), 1u);
    }

    // Connections that send 5 bytes and hang up, as fast as they come.
    std::mt19937 rng(19);
    const std::size_t lines_before = lines.all().size();
    for (int i = 0; i < 3000; ++i) {
      auto s = transport::testing::connect_from(IpAddr::v4(127, 0, 0, 3), addr);
      ASSERT_TRUE(s.ok()) << s.error().text;
      std::array<std::uint8_t, 5> junk{};
      for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
      (void)s->write_all(junk);
      if (i % 25 == 0) most = std::max(most, thread_count());
    }
    // Connections are taken in the order they came: once one from yet another
    // address is told of, the host has taken all of the loop's.
    auto probe = transport::testing::connect_from(IpAddr::v4(127, 0, 0, 4), addr);
    ASSERT_TRUE(probe.ok());
    while (!lines.wait_for("127.0.0.4:", 50ms)) most = std::max(most, thread_count());
    most = std::max(most, thread_count());
    EXPECT_LE(most, bound) << "threads before serving: " << before;

    host.release_all();
    serving.stop();  // and the summaries still counting are written
    std::size_t from_the_loop = 0;
    const auto all = lines.all();
    for (std::size_t i = lines_before; i < all.size(); ++i) from_the_loop += all[i].find("127.0.0.3") != std::string::npos;
    EXPECT_LT(from_the_loop, 24u) << "of 3000 connections";
    EXPECT_GT(from_the_loop, 0u);
  }
}

}  // namespace
}  // namespace host_core::server
