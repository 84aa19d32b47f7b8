/*
 * Runs the real engine on its own thread, with loopback sockets and a scripted platform, and
 * checks the messages it posts. EngineRun holds the shared pieces: a test changes its config or
 * queues platform failures, calls start, then reads messages in posting order and steers the
 * engine through `retry_now` and `stop`. The configured pause is ten minutes while a read gives up
 * after 20 seconds, so a retry that needs the pause to run out shows up as a missing message. The
 * last test exercises EngineWait alone, without a thread.
 */
#include "host_app/engine.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <type_traits>

#include "host_app/testing/files.hpp"
#include "host_app/testing/test_platform.hpp"
#include "host_core/testing/device_session.hpp"
#include "host_core/testing/test_host.hpp"
#include "transport/tcp.hpp"

namespace host_app::app {
namespace {

using namespace std::chrono_literals;
using problem::Kind;
using testing::TestPlatform;
using testing::TestPlatformState;
using transport::net::IpAddr;
using transport::net::SocketAddr;

const IpAddr kLoopback = IpAddr::v4(127, 0, 0, 1);

// Port 0 lets the system pick free ports, so runs side by side do not collide. The cable
// transports are off, so devices plugged into the machine play no part.
HostAppConfig loopback_config(std::shared_ptr<host_core::pairing::HostSecurity> security) {
  host_core::server::DiscoveryConfig discovery;
  discovery.host_name = "Studio Mac";
  discovery.host_id = 0x5157;
  discovery.address = SocketAddr{kLoopback, 0};
  HostAppConfig config = HostAppConfig::create(std::move(discovery), std::move(security));
  config.control_listen = SocketAddr{kLoopback, 0};
  config.stream_listen = SocketAddr{kLoopback, 0};
  config.usbmux.reset();
  config.usb_streams = false;
  return config;
}

// run_engine on a thread of its own with the test's platform; its messages
// are read in order. The pause is long, so only retry_now or stop end it.
class EngineRun {
 public:
  EngineRun() {
    // The clock handed to the security object stands still at one second, so nothing in it ages
    // during a test.
    security = testing::memory_security({"Studio Mac", 0x5157}, [] { return host_core::pairing::Instant(1s); });
    config = loopback_config(security);
  }
  // Also covers a test that returns early from a failed ASSERT: destroying a std::thread that is
  // still joinable would terminate the process.
  ~EngineRun() { finish(); }

  void start(std::unique_ptr<Platform> platform) {
    auto [tx, rx] = base::channel<Message>();
    inbox.emplace(std::move(rx));
    // The configuration is copied here, so a test must change `config` before start. The book and
    // the two flags are shared with the engine and can be used while it runs.
    EngineParts parts{config,
                      std::move(platform),
                      host_core::input::InputPolicy::create(host_core::input::InputMode::On),
                      book,
                      std::make_shared<streams::AppStreams>(profiles::ProfileBook()),
                      std::move(tx)};
    // The captures of a non-mutable lambda are const, but what a shared_ptr points to is not. That
    // is what lets the move-only parts be moved out inside the thread.
    thread = std::thread([parts = std::make_shared<EngineParts>(std::move(parts)), wait = EngineWait{stop, retry_now, 10min}] {
      run_engine(std::move(*parts), wait);
    });
  }
  // The engine takes ownership of the platform, so the test keeps its hold through the shared
  // `platform` state, where it queues failures and reads the modes asked for.
  void start(std::size_t places = 1) { start(std::make_unique<TestPlatform>(folder.path(), places, platform)); }

  // Stops the engine and waits for it.
  void finish() {
    stop->store(true);
    // After a join the thread is no longer joinable, so a test may call finish itself and the
    // destructor may call it again.
    if (thread.joinable()) thread.join();
  }

  // The next message of type T; the Log lines before it are kept in `logs`.
  template <class T>
  std::optional<T> next(std::chrono::milliseconds timeout = 20s) {
    // Messages of other types are consumed on the way and cannot be read later. Asking for the
    // engine state first would swallow the MaxDevices posted before it, so tests ask in the
    // engine's posting order.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      // Short receives keep the loop coming back to its deadline even when nothing arrives.
      auto got = inbox->recv(50ms);
      // A closed channel means the engine has gone, so waiting out the timeout would gain nothing.
      if (std::holds_alternative<base::Closed>(got)) return std::nullopt;
      auto* message = std::get_if<Message>(&got);
      if (!message) continue;
      if (auto* log = std::get_if<message::Log>(message)) logs.push_back(log->line);
      seen.push_back(message->index());
      if (auto* wanted = std::get_if<T>(message)) return std::move(*wanted);
    }
    return std::nullopt;
  }
  // The engine state posted next.
  std::optional<EngineState> next_state() {
    auto m = next<message::EngineState>();
    if (!m) return std::nullopt;
    return m->state;
  }

  testing::TempFolder folder;
  std::shared_ptr<host_core::pairing::HostSecurity> security;
  HostAppConfig config;
  std::shared_ptr<TestPlatformState> platform = std::make_shared<TestPlatformState>();
  std::shared_ptr<orientation::SharedBook> book = std::make_shared<orientation::SharedBook>(orientation::OrientationBook());
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> retry_now = std::make_shared<std::atomic<bool>>(false);
  std::optional<MessageReceiver> inbox;
  std::vector<std::string> logs;
  std::vector<std::size_t> seen;  // the index of every message read
  std::thread thread;
};

// Gives none both for a state that never came and for one that is not Failed, so a single
// ASSERT_TRUE at the call covers a timeout and an unexpected Ready.
std::optional<problem::Problem> failed_problem(const std::optional<EngineState>& state) {
  if (!state) return std::nullopt;
  const auto* failed = std::get_if<engine::Failed>(&*state);
  if (!failed) return std::nullopt;
  return failed->problem;
}

TEST(EngineRunTest, AHeldPortIsPortInUseNamingItAndARetryBindsAtOnceWhenFreed) {
  EngineRun run;
  // Taking a port chosen by the system and then configuring that same port makes the first bind
  // fail whatever else the machine is running.
  auto held = transport::tcp::TcpListener::bind(SocketAddr{kLoopback, 0});
  ASSERT_TRUE(held.ok());
  const auto address = held->local_addr();
  ASSERT_TRUE(address.ok());
  run.config.control_listen = *address;
  run.start();

  const auto failure = run.next_state();
  const auto problem = failed_problem(failure);
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->kind(), Kind::PortInUse);
  const std::string sentence(problem->message().value_or(""));
  EXPECT_TRUE(sentence.starts_with("cannot listen on " + address->to_string() + " (")) << sentence;
  EXPECT_TRUE(sentence.ends_with("); is another KIVORA host running?")) << sentence;

  // Overwriting the result destroys the listener and closes its socket. It has to happen before
  // `retry_now` is set, or the retry could meet the port still held and settle into another
  // ten-minute pause.
  held = base::Err{base::IoError{}};  // the port is free again
  run.retry_now->store(true);
  const auto listening = run.next<message::Listening>();
  ASSERT_TRUE(listening);
  EXPECT_TRUE(listening->listening);
  EXPECT_EQ(listening->control_port, address->port);
  EXPECT_EQ(listening->stream_port, 0) << "a stream listener on 127.0.0.1 is not announced";
  const auto places = run.next<message::MaxDevices>();
  ASSERT_TRUE(places);
  EXPECT_EQ(places->count, 1u);
  const auto offered = run.next<message::EncodersOffered>();
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->codecs, std::vector<protocol::Codec>{protocol::Codec::H264});
  EXPECT_EQ(run.next_state(), EngineState(engine::Ready{false, std::nullopt}));
  // The request was spent by the pause it ended, so it cannot shorten a later one.
  EXPECT_FALSE(run.retry_now->load());
}

TEST(EngineRunTest, WithEveryTransportOffEachAttemptFailsAndAStopInThePauseEndsIt) {
  EngineRun run;
  // USB is already off in loopback_config, so these three lines remove the last ways in and the
  // bind itself must fail.
  run.config.control_listen.reset();
  run.config.stream_listen.reset();
  run.config.discovery_responder = false;
  run.start();
  const auto problem = failed_problem(run.next_state());
  ASSERT_TRUE(problem);
  EXPECT_EQ(*problem, problem::Problem(Kind::SetupFailed, "every transport is disabled"));
  run.retry_now->store(true);
  ASSERT_TRUE(failed_problem(run.next_state())) << "a retry binds again";

  run.finish();  // returns only because the stop ended the ten-minute pause
  // The thread has been joined, so whatever it posted is already waiting and a short timeout is
  // enough.
  EXPECT_FALSE(run.next<message::EngineState>(100ms)) << "no attempt after the stop";
  // The platform is not opened until a bind has succeeded, and here none did.
  EXPECT_TRUE(run.platform->modes_asked().empty());
}

TEST(EngineRunTest, OpeningThePlatformFallsBackToMirroringAndRetriesExtendingFirst) {
  using Mode = DisplayMode;
  // `script` holds one failure per call to open, in order; once it is used up, opening succeeds.
  // `modes` is the full sequence of modes the engine should then have asked for.
  struct Case {
    const char* shows;
    std::vector<OpenFailure> script;
    std::vector<Mode> modes;
    std::vector<std::string> failures;  // the setupFailed texts, in order
    EngineState ready;
    bool logs_mirroring = false;
  };
  // In the last case Extend takes the first failure and Mirror the second, which is posted. After
  // the retry Extend finds the script empty and succeeds, giving three modes, one failure text and
  // one mirroring line in the log.
  const Case kCases[] = {
      {"no virtual displays: mirroring", {OpenFailure::no_virtual_displays("no display support")},
       {Mode::Extend, Mode::Mirror}, {}, engine::Ready{true, "no display support"}, true},
      {"a failure, then extending", {OpenFailure::failed("capture is off")},
       {Mode::Extend, Mode::Extend}, {"capture is off"}, engine::Ready{false, std::nullopt}},
      {"mirroring fails too: extending is tried first again",
       {OpenFailure::no_virtual_displays("no display support"), OpenFailure::failed("no main display")},
       {Mode::Extend, Mode::Mirror, Mode::Extend}, {"no main display"}, engine::Ready{false, std::nullopt}, true},
  };
  for (const auto& c : kCases) {
    EngineRun run;
    // Queued before start, because the engine opens the platform as soon as it has bound.
    for (const auto& failure : c.script) run.platform->fail_next(failure);
    run.start();
    for (const auto& text : c.failures) {
      const auto problem = failed_problem(run.next_state());
      ASSERT_TRUE(problem) << c.shows;
      EXPECT_EQ(*problem, problem::Problem(Kind::SetupFailed, text)) << c.shows;
      // Set only after the failure has been read. An earlier request could be cleared by
      // attempt_succeeded after the bind, and the engine would then sit out the long pause.
      run.retry_now->store(true);
    }
    EXPECT_EQ(run.next_state(), c.ready) << c.shows;
    EXPECT_EQ(run.platform->modes_asked(), c.modes) << c.shows;
    const std::string mirroring = "host: no virtual display (no display support); mirroring the main display";
    // The log line was posted before Ready on the same channel, so next_state has already
    // collected it in `logs`.
    EXPECT_EQ(std::count(run.logs.begin(), run.logs.end(), mirroring), c.logs_mirroring ? 1 : 0) << c.shows;
    // The engine sets the book before it posts Ready, so this read does not race with the change.
    EXPECT_EQ(orientation::lock(*run.book)->mirror(), std::get<engine::Ready>(c.ready).mirror) << c.shows;
  }
}

TEST(EngineRunTest, AHostWithNoPlacesStillReportsZero) {
  EngineRun run;
  run.start(0);
  const auto places = run.next<message::MaxDevices>();
  ASSERT_TRUE(places);
  EXPECT_EQ(places->count, 0u);
  // Falling back to Starting turns a missing message into a failed expectation instead of an
  // exception.
  EXPECT_TRUE(std::holds_alternative<engine::Ready>(run.next_state().value_or(engine::Starting{})));
}

// A session host whose picture source is gone for good: its error ends
// serving.
class LostDisplayHost final : public host_core::server::ConcurrentHost, public host_core::server::SessionHost {
 public:
  // One place makes the engine serve through Server::run and not run_concurrent.
  std::size_t max_sessions() override { return 1; }
  host_core::server::SessionResult<host_core::server::SourceChoice> choose_source(
      const host_core::server::Panel&, const host_core::server::ClientLink&, const host_core::server::StopFlag&) override {
    // Reached when a device gets in, not at opening, so the engine reports Ready first and fails
    // later.
    return base::Err{host_core::server::SessionError::platform({"the display went away", {}})};
  }
  host_core::server::SessionResult<void> serve_client(host_core::server::GreetedClient,
                                                      const host_core::server::StopFlag&) override {
    // The text differs from the one the test expects, so a wrong path through here would be
    // noticed.
    return base::Err{host_core::server::SessionError::message("never served")};
  }
  // The engine asks for this list before it starts serving, so even a host that never serves must
  // answer.
  std::vector<protocol::Codec> encoders() override { return {protocol::Codec::H264}; }
};

// The first open gives the failing host, every later one the test host.
class LosingPlatform final : public Platform {
 public:
  explicit LosingPlatform(std::unique_ptr<TestPlatform> later) : later_(std::move(later)) {}
  base::Result<OpenedHost, OpenFailure> open(DisplayMode mode, transport::clock::MonotonicClock clock,
                                             std::shared_ptr<host_core::input::InputPolicy> input) override {
    // This first opening is answered without asking `later_`, so it leaves no trace in the modes
    // the test platform records.
    if (opens_++ == 0) return OpenedHost(std::make_unique<LostDisplayHost>());
    return later_->open(mode, std::move(clock), std::move(input));
  }

 private:
  std::unique_ptr<TestPlatform> later_;
  int opens_ = 0;
};

TEST(EngineRunTest, APlatformErrorThatEndsServingIsAFailureAndThePlatformOpensAgain) {
  EngineRun run;
  run.start(std::make_unique<LosingPlatform>(std::make_unique<TestPlatform>(run.folder.path(), 1, run.platform)));
  const auto listening = run.next<message::Listening>();
  ASSERT_TRUE(listening);
  ASSERT_EQ(run.next_state(), EngineState(engine::Ready{false, std::nullopt}));

  // Pairing is opened before dialing, because the device presents this code in its introduction.
  const auto code = run.security->open_pairing();
  auto dial = host_core::testing::dial_network(SocketAddr{kLoopback, listening->control_port});
  ASSERT_TRUE(dial.ok()) << dial.error();
  const host_core::testing::DeviceIntro intro{7, "Test Pad", protocol::auth::PairingMethod::Code, false, &code};
  // The device gets as far as the choice of a source, where the lost display fails, so the session
  // cannot start and the error ends serving.
  auto refused = host_core::testing::DeviceSession::start(std::move(dial).value(),
                                                          transport::secure::keys::Identity::generate(), intro,
                                                          host_core::testing::small_hello());
  EXPECT_FALSE(refused.ok());

  const auto problem = failed_problem(run.next_state());
  ASSERT_TRUE(problem);
  EXPECT_EQ(*problem, problem::Problem(Kind::SetupFailed, "the display went away"));
  run.retry_now->store(true);
  EXPECT_EQ(run.next_state(), EngineState(engine::Ready{false, std::nullopt}));
  // Two openings but one recorded mode: the first was answered by LosingPlatform itself.
  EXPECT_EQ(run.platform->modes_asked(), std::vector<DisplayMode>{DisplayMode::Extend});
}

TEST(EngineWaitTest, RetryNowEndsThePauseAtOnceAndIsSpent) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto retry = std::make_shared<std::atomic<bool>>(true);
  // With a ten-minute pause, the call below can return promptly only because the request is
  // already set.
  const EngineWait wait{stop, retry, 10min};
  EXPECT_TRUE(wait.retry_pause());
  EXPECT_FALSE(retry->load());
  retry->store(true);
  wait.attempt_succeeded();
  EXPECT_FALSE(retry->load());
  stop->store(true);
  retry->store(true);
  EXPECT_FALSE(wait.retry_pause()) << "a stop wins over a retry";
  // With a zero pause the deadline has passed on the first round, so the wait answers true without
  // a nap.
  const EngineWait short_wait{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false),
                              0ms};
  EXPECT_TRUE(short_wait.retry_pause());
}

}  // namespace
}  // namespace host_app::app
