/*
 * Drives the control loop by feeding it the messages its other threads would post, then checks the
 * session state, log lines, notifications, snapshots and settings file that follow. Most tests
 * call handle() on the test's own thread and move a clock by hand, so time limits are exact; those
 * about starting, stopping or blocking run the loop on a real thread. Invites go over loopback to
 * a fake device, whose answers come back as messages taken with handle_next(). Played sessions
 * record whether a goodbye was sent and the stop flag set, which is how an ended connection is
 * recognised.
 */
#include "host_app/control.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "host_app/testing/control_kit.hpp"
#include "host_app/testing/fake_device.hpp"
#include "host_app/testing/files.hpp"
#include "usb_host/detail/channel.hpp"

namespace host_app::app {
namespace {

using namespace std::chrono_literals;
using devices::DeviceKey;
using devices::Link;
using devices::UsbListing;
using host_core::server::Origin;
using host_core::server::Peer;
using problem::Kind;
using protocol::orientation::Orientation;
using testing::ControlKit;
using testing::device_key;
using testing::FakeDevice;
using testing::PlayedSession;
using transport::device_discovery::DeviceAnnouncement;
using transport::net::IpAddr;
using transport::net::SocketAddr;
using transport::secure::keys::PublicKey;
namespace state = session::state;
namespace note = session::notification;

// Two different keys, so that tests can tell whether a session, notification or setting went to
// the right device.
const PublicKey kA = device_key(0xa1);
const PublicKey kB = device_key(0xb2);

// The last number makes a different address, which is what tells devices apart after a cancelled
// connect; a different port alone does not.
Peer network_peer(std::uint8_t last = 1, std::uint16_t port = 50'000) {
  return Peer::network(SocketAddr{IpAddr::v4(127, 0, 0, last), port});
}

bool contains(const std::vector<std::string>& lines, std::string_view part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
}

template <class State>
const State* current(ControlKit& kit) {
  // Null when the session is in another state. The pointer leads into the control's own state, so
  // fetch it again after handling another message.
  return std::get_if<State>(&kit.control().session().state());
}

UsbListing usbmux_listing(std::string serial) {
  // The prefixed identity sends connect() to the usbmux dialer, while the label "usbmux " plus
  // serial is what a peer's name must equal for its session to find this row.
  return UsbListing{usb_host::watch::DeviceStatus::ready(), "usbmux:" + serial, "iPad", "usbmux " + serial, serial,
                    std::nullopt};
}

UsbListing accessory_listing(std::string id, usb_host::watch::DeviceStatus status, std::string label = "Pixel") {
  // The identity lacks the usbmux prefix, so connect() uses the accessory switch. A peer named
  // "Pixel link" finds this row and with it the serial PX1.
  return UsbListing{std::move(status), std::move(id), std::move(label), "Pixel link", std::string("PX1"),
                    std::string("USB\\VID_18D1")};
}

// A session reported as starting over the network from 127.0.0.1.
PlayedSession start(ControlKit& kit, const PublicKey& key, std::string name, Origin origin = Origin::Network,
                    std::optional<Peer> peer = std::nullopt, std::uint64_t device_id = 0) {
  // A device id of 0 is the default; tests that need the discovery id learned or compared with an
  // invite pass their own.
  PlayedSession played = kit.session_of(key, std::move(name), device_id);
  kit.handle(message::SessionStarting{played.handle, peer.value_or(network_peer()), origin});
  return played;
}

void stream(ControlKit& kit, const PlayedSession& played) {
  // Takes key and number from the played session, so a test can also send the report of an older
  // one.
  kit.handle(message::SessionStreaming{played.handle.key, played.handle.session, session::StreamInfo{60'000, 1920, 1080}});
}

void end(ControlKit& kit, const PlayedSession& played, std::optional<std::string> detail, bool goodbye = false) {
  // With goodbye set, session_ended() ignores the detail and treats the end as orderly; without it
  // the session may wait for the device to return.
  kit.handle(message::SessionEnded{std::move(detail), played.handle.key, played.handle.session, goodbye});
}

// ---- the channel the loop runs on ----

TEST(ControlLoopTest, MaxDevicesOfZeroIsOneAndEngineMessagesAreStored) {
  ControlKit kit;
  // Zero is raised to one, as the current session needs a place.
  kit.handle(message::MaxDevices{0});
  EXPECT_EQ(kit.control().max_devices(), 1u);
  kit.handle(message::MaxDevices{3});
  EXPECT_EQ(kit.control().max_devices(), 3u);

  kit.handle(message::Listening{true, 47800, 47801});
  EXPECT_TRUE(kit.control().listening().listening);
  EXPECT_EQ(kit.control().listening().stream_port, 47801);
  kit.handle(message::EncodersOffered{{protocol::Codec::Hevc}});
  EXPECT_EQ(kit.control().encoders(), std::vector{protocol::Codec::Hevc});

  kit.handle(message::NetworkChanged{network::ConnectedNetwork{"Home", true, network::Category::Private}});
  kit.handle(message::NetworkChanged{std::nullopt});
  kit.handle(message::EngineState{engine::Failed{problem::Problem(Kind::PortInUse, "port 47800 is taken")}});
  kit.handle(message::Log{"search: 2 devices answered"});
  EXPECT_FALSE(kit.control().network());
  EXPECT_TRUE(std::holds_alternative<engine::Failed>(kit.control().engine()));
  // The whole log is compared, in order. The network line gives the category and not the name
  // "Home".
  EXPECT_EQ(kit.logs(), (std::vector<std::string>{"network: the network in use is private",
                                                  "network: no network connected", "host: port 47800 is taken",
                                                  "search: 2 devices answered"}));
  ASSERT_FALSE(kit.snapshots().empty());
  EXPECT_FALSE(kit.snapshots().back().network) << "the network shown is cleared";
}

TEST(ControlLoopTest, OnItsThreadPublishesFirstThenOnlyOnChange) {
  ControlKit kit;
  kit.run_on_thread();
  ASSERT_TRUE(kit.wait_for([](const auto& updates) { return !updates.empty(); }));
  const auto first = kit.updates();
  // The first update must be a snapshot, so the window has something to draw while the engine is
  // still starting.
  ASSERT_TRUE(std::holds_alternative<Snapshot>(first[0])) << "the window has a state before any message";
  EXPECT_TRUE(std::holds_alternative<engine::Starting>(std::get<Snapshot>(first[0]).engine));

  (void)kit.sender().send(message::EngineState{engine::Ready{}});
  // Waits for the snapshot that holds the ready engine, since the opening snapshot may be the only
  // one there so far.
  ASSERT_TRUE(kit.wait_for([](const auto& updates) {
    return std::any_of(updates.begin(), updates.end(), [](const Update& u) {
      const auto* s = std::get_if<Snapshot>(&u);
      return s && std::holds_alternative<engine::Ready>(s->engine);
    });
  }));
  kit.clear_updates();
  // Four turns a second: with the engine ready and nothing happening, a
  // second's worth of turns hands the window nothing.
  const auto reads = kit.clock_reads();
  // Counting clock reads proves the loop really took turns, which a plain sleep could not.
  ASSERT_TRUE(kit.wait_for_clock_reads(reads + 5));
  EXPECT_TRUE(kit.updates().empty());
}

TEST(ControlLoopTest, StopAheadOfQueuedMessagesLeavesAtOnce) {
  // The messages are queued before the thread starts, so the stop is certain to be the first one
  // read.
  ControlKit kit;
  (void)kit.sender().send(message::Stop{});
  (void)kit.sender().send(message::Log{"behind the stop"});
  (void)kit.sender().send(message::AllowInput{false});
  kit.run_on_thread();
  kit.join();
  EXPECT_FALSE(contains(kit.logs(), "behind the stop"));
  // Still allowed: the message that turns input off was never handled.
  EXPECT_TRUE(kit.control().settings().allow_input);
  EXPECT_TRUE(kit.stop->load());
}

TEST(ControlLoopTest, LeavingEndsSessionsAndJoinsEveryThreadEvenWhenTheSinkThrows) {
  for (const bool sink_throws : {false, true}) {
    SCOPED_TRACE(sink_throws ? "the sink throws" : "the sink works");
    ControlKit kit;
    // Room for two puts the first session beside the second, so leaving has to end both kinds of
    // record.
    kit.handle(message::MaxDevices{2});
    const auto first = start(kit, kA, "Tab A");
    stream(kit, first);
    const auto second = start(kit, kB, "Tab B", Origin::Network, network_peer(2));
    ASSERT_EQ(kit.control().others().size(), 1u);
    // Log lines still get through, as the test needs them to see how the failure is reported.
    if (sink_throws) kit.fail_sink([](const Update& u) { return !std::holds_alternative<LogLine>(u); });

    // Threads that stop only when the loop's stop flag is set.
    auto ended = std::make_shared<std::vector<std::atomic<bool>>>(3);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < 3; ++i) {
      threads.emplace_back([stop = kit.stop, ended, i] {
        while (!stop->load()) std::this_thread::sleep_for(5ms);
        (*ended)[i] = true;
      });
    }
    kit.run_on_thread(std::move(threads));
    (void)kit.sender().send(message::Log{"before the stop"});
    (void)kit.sender().send(message::Stop{});
    kit.join();

    // Set by each thread as its last step, so finding all three after the join shows the loop
    // waited for them.
    for (const auto& flag : *ended) EXPECT_TRUE(flag.load());
    EXPECT_TRUE(first.goodbye_sent());
    EXPECT_TRUE(first.stop_set());
    EXPECT_TRUE(second.goodbye_sent());
    EXPECT_TRUE(kit.wake->try_recv().has_value()) << "the search is woken";
    EXPECT_TRUE(contains(kit.logs(), "before the stop"));
    // The line must appear exactly when the sink throws, and the shutdown checks above hold in
    // both cases.
    EXPECT_EQ(contains(kit.logs(), "app: the window's handler failed: the window is gone"), sink_throws);
  }
}

TEST(ControlLoopTest, LeavesWhenEverySenderIsGone) {
  ControlKit kit;
  kit.run_on_thread();
  // The loop reaches its own sender through upgrade(), which does not keep the channel open; once
  // the kit's sender goes, the loop must leave by itself.
  kit.drop_sender();
  kit.join();
  EXPECT_TRUE(kit.stop->load());
}

TEST(EventsToControlTest, PostsEachReportInOrderAndDropsThemOnceTheLoopIsGone) {
  // A separate channel, not the kit's, so that the raw messages can be read instead of being
  // handled by a loop.
  auto [tx, rx] = base::channel<Message>();
  // Held in an optional so that the receiving end can be destroyed midway through the test.
  auto rx_alive = std::make_optional(std::move(rx));
  EventsToControl events(tx);
  ControlKit kit;
  const PlayedSession played = kit.session_of(kA, "Tab");
  events.starting(network_peer(), Origin::Usb, played.handle);
  events.streaming(kA, 7, session::StreamInfo{30'000, 800, 600});
  events.live(kA, 7, session::LiveNumbers{59.5, 12.0, 3.5});
  events.setup_failed(kA, "no display");
  events.ended(kA, 7, true, std::string("turning to portrait"));

  std::vector<std::size_t> kinds;
  while (auto m = rx_alive->try_recv()) {
    kinds.push_back(m->index());
    if (const auto* starting = std::get_if<message::SessionStarting>(&*m)) {
      EXPECT_EQ(starting->origin, Origin::Usb);
      EXPECT_EQ(starting->handle.session, played.handle.session);
    }
  }
  // These are positions in the Message variant. Adding or moving an alternative ahead of them
  // changes the numbers, though the behaviour is the same.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{30, 31, 32, 33, 34}));

  // With the loop gone a report is dropped at once, its handle with it.
  rx_alive.reset();
  // The count of owners shows whether the dropped report still holds a copy of the handle
  // somewhere.
  const auto holders = played.handle.control.use_count();
  events.starting(network_peer(), Origin::Network, played.handle);
  EXPECT_EQ(played.handle.control.use_count(), holders);
}

// ---- timers ----

TEST(ControlTimersTest, AStartWithoutStreamingEndsAfterFifteenSeconds) {
  ControlKit kit;
  const auto played = start(kit, kA, "Tab");
  // One millisecond short of the 15 s limit nothing may happen; the next millisecond reaches it
  // exactly and ends the session.
  kit.advance(14'999ms);
  EXPECT_TRUE(kit.control().handle());
  EXPECT_FALSE(played.goodbye_sent());
  kit.advance(1ms);
  EXPECT_FALSE(kit.control().handle());
  EXPECT_TRUE(played.goodbye_sent());
  EXPECT_TRUE(played.stop_set());
  EXPECT_TRUE(contains(kit.logs(),
                       "session: Tab connected but did not start streaming within 15 s; ending that connection"));
  const auto* failed = current<state::Failed>(kit);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->problem.kind(), Kind::StartTimedOut);
  // Its end report arrives later and changes nothing.
  kit.clear_updates();
  // The report of the connection the timer ended must not replace the failed state or notify a
  // second time.
  end(kit, played, std::nullopt, false);
  EXPECT_TRUE(current<state::Failed>(kit));
  EXPECT_TRUE(kit.notifications().empty());
}

TEST(ControlTimersTest, AnOtherWhoseStartTimedOutGoesAtThatTickWithItsNotification) {
  ControlKit kit;
  kit.handle(message::MaxDevices{2});
  kit.pair(kA, "Tab A");
  // The nickname differs from the device's own name, so the notification shows whether it was made
  // under the right key.
  kit.handle(message::SetNickname{kA.to_hex(), "Kitchen"});
  const auto first = start(kit, kA, "Tab A");  // starting, never streams
  kit.advance(5s);
  const auto second = start(kit, kB, "Tab B", Origin::Network, network_peer(2));
  ASSERT_EQ(kit.control().others().size(), 1u);
  kit.clear_updates();
  // The first device has now been starting for 5 + 10 = 15 s and times out; the second, started 5
  // s later, is at 10 s and must go on.
  kit.advance(10s);
  EXPECT_TRUE(kit.control().others().empty());
  EXPECT_TRUE(first.goodbye_sent());
  EXPECT_FALSE(second.goodbye_sent());
  EXPECT_EQ(kit.notifications(), (std::vector<session::Notification>{
                                     note::ConnectFailed{"Kitchen", problem::Problem(Kind::StartTimedOut)}}));
}

// ---- pairing and paired devices ----

TEST(ControlPairingTest, ACodeIsShownButNeverLogged) {
  ControlKit kit;
  kit.handle(message::PairNewDevice{});
  kit.drain();  // the code-shown event
  ASSERT_TRUE(kit.control().pairing());
  const std::string code = kit.control().pairing()->code;
  // Seven characters: three digits, a separator and three more. The search below leaves out
  // position 3 to get the bare digits.
  ASSERT_EQ(code.size(), 7u);
  ASSERT_TRUE(kit.snapshots().back().pairing);
  EXPECT_EQ(kit.snapshots().back().pairing->code, code);
  EXPECT_TRUE(contains(kit.logs(), "pairing: code shown for a new device, valid 300 s"));

  // A device asks while the code is up.
  kit.handle(message::PairingEvent{host_core::pairing::CodeShown{
      *transport::secure::pairing::PairingCode::parse(code), std::string("Tab"), 200s}});
  ASSERT_FALSE(kit.notifications().empty());
  const std::string digits = code.substr(0, 3) + code.substr(4);
  // Looks for the code joined, as displayed and by its first half, so a line that splits or
  // reformats it is caught too.
  for (const auto& line : kit.logs()) {
    EXPECT_EQ(line.find(digits), line.npos) << line;
    EXPECT_EQ(line.find(code), line.npos) << line;
    EXPECT_EQ(line.find(code.substr(0, 3)), line.npos) << line;
  }

  kit.handle(message::CancelPairing{});
  // Cancelling closes the code, and the event that clears the view arrives through the queue.
  kit.drain();
  EXPECT_FALSE(kit.control().pairing());
  EXPECT_TRUE(current<state::Idle>(kit));
}

TEST(ControlPairingTest, ACodeForADeviceWhilePairingClearsTheDeviceKey) {
  ControlKit kit;
  kit.pair(kA, "Tab");
  // Gives the control a device key, which stays after the session ends and must be cleared by the
  // pairing that follows.
  start(kit, kA, "Tab");
  ASSERT_EQ(kit.control().device_key(), kA);
  // The session ends; a new device then asks for the code that is open.
  kit.handle(message::SessionEnded{std::nullopt, kA, *kit.control().session_number(), true});
  const auto code = kit.security->open_pairing();
  // Handles the event for the opened code, which names no device, before the one sent by hand
  // below.
  kit.drain();
  kit.handle(message::PairingEvent{host_core::pairing::CodeShown{
      *transport::secure::pairing::PairingCode::parse(code.digits()), std::string("New tablet"), 300s}});
  EXPECT_TRUE(current<state::Pairing>(kit));
  // The pairing state belongs to the new tablet, so keeping the first device's key would tie the
  // two together.
  EXPECT_FALSE(kit.control().device_key());
  EXPECT_TRUE(contains(kit.logs(), "pairing: New tablet is not paired; a code is shown for it"));
}

TEST(ControlPairingTest, TheNameBesideTheCodeIsShownWithoutInvisibleCharacters) {
  ControlKit kit;
  const auto code = kit.security->open_pairing();
  kit.drain();
  // Zero-width and bidi controls could make a stranger read as "Your iPad".
  kit.handle(message::PairingEvent{host_core::pairing::CodeShown{
      *transport::secure::pairing::PairingCode::parse(code.digits()), std::string("\u200BYour\u202E iPad\u2066"),
      300s}});
  ASSERT_TRUE(kit.control().pairing());
  // The letters and the inner space remain; only the three format characters are gone.
  EXPECT_EQ(kit.control().pairing()->for_device, "Your iPad");
  ASSERT_TRUE(kit.snapshots().back().pairing);
  EXPECT_EQ(kit.snapshots().back().pairing->for_device, "Your iPad");
}

TEST(ControlPairingTest, PairingEventsAreNotifiedUnderTheRightKey) {
  // Each case gives one event, the log line it must write with the name as received, and the
  // notification it must cause.
  struct Case {
    const char* name;
    std::function<host_core::pairing::PairingEvent()> event;
    std::string log;
    std::vector<session::Notification> notified;
  };
  // "Kitchen" can only come from the first device's profile. A case that expects it proves the
  // notification went out under that key, while "Tab B" proves no profile was used.
  const Case kCases[] = {
      {"paired, under its key: the nickname",
       [] { return host_core::pairing::Paired{{"Tab A", kA, 9, 0}}; },
       "pairing: Tab A paired (key " + kA.fingerprint() + ")",
       {note::Paired{"Kitchen"}}},
      {"a wrong code with one try left, under no device: the cleaned name",
       [] { return host_core::pairing::WrongCode{"  Tab B  ", 1}; },
       "pairing:   Tab B   used a wrong code, 1 attempts left",
       {note::WrongCode{"Tab B", 1}}},
      {"a wrong code with none left",
       [] { return host_core::pairing::WrongCode{"Tab B", 0}; },
       "pairing: Tab B used a wrong code, 0 attempts left",
       {note::WrongCode{"Tab B", 0}}},
      {"a changed key, under the paired key",
       [] { return host_core::pairing::KeyChanged{"Tab A", kA, kB}; },
       "pairing: Tab A has a new key (" + kB.fingerprint() + " instead of " + kA.fingerprint() +
           "); it must pair again",
       {note::KeyChanged{"Kitchen"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ControlKit kit;
    kit.pair(kA, "Tab A");
    kit.handle(message::SetNickname{kA.to_hex(), "Kitchen"});
    // Drops what pairing and the nickname caused, so that the first log line below is the event's
    // own.
    kit.clear_updates();
    kit.handle(message::PairingEvent{c.event()});
    EXPECT_EQ(kit.notifications(), c.notified);
    const auto logs = kit.logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.front(), c.log);
    // Each notification's line comes just before it.
    const auto updates = kit.updates();
    // Index 0 is the event's own line, 1 the line announcing the notification, and 2 the
    // notification itself.
    ASSERT_GE(updates.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<LogLine>(updates[1]));
    EXPECT_TRUE(std::holds_alternative<session::Notification>(updates[2]));
  }
}

TEST(ControlPairingTest, ForgetRemovesTheKeyTheSettingsAndTheSession) {
  ControlKit kit;
  kit.pair(kA, "Tab A");
  // The favourite lives in the profile and the orientation in its own book. Both put the key into
  // the file, so its absence later shows that both were cleared.
  kit.handle(message::SetFavorite{kA.to_hex(), true});
  kit.handle(message::SetDeviceOrientation{kA.to_hex(), Orientation::Portrait});
  ASSERT_NE(testing::read_file(kit.settings_path)->find(kA.to_hex()), std::string::npos);
  const auto played = start(kit, kA, "Tab A");
  stream(kit, played);

  kit.handle(message::Forget{kA.to_hex()});
  EXPECT_FALSE(kit.security->keyring()->peer(kA));
  EXPECT_EQ(testing::read_file(kit.settings_path)->find(kA.to_hex()), std::string::npos);
  EXPECT_TRUE(played.goodbye_sent());
  // Forgetting takes the handle out at once, whereas a plain disconnect leaves it until the end
  // report.
  EXPECT_FALSE(kit.control().handle());
  EXPECT_TRUE(contains(kit.logs(), "pairing: forgot the device " + kA.fingerprint()));

  kit.clear_updates();
  kit.handle(message::Forget{kA.to_hex()});  // no longer paired
  kit.handle(message::Forget{"xyz"});
  // One line for two requests: a valid key that is no longer paired is ignored silently, and only
  // the text that is no key is logged.
  EXPECT_EQ(kit.logs(), std::vector<std::string>{"pairing: cannot forget \"xyz\": not a key"});
}

TEST(ControlPairingTest, ForgettingADeviceStreamingBesideAnotherEndsIt) {
  ControlKit kit;
  kit.handle(message::MaxDevices{2});
  kit.pair(kA, "Tab A");
  const auto first = start(kit, kA, "Tab A");
  stream(kit, first);
  // The second start moves the first device to the others, so forgetting it goes through
  // end_other() and not the current session.
  start(kit, kB, "Tab B", Origin::Network, network_peer(2));
  kit.handle(message::Forget{kA.to_hex()});
  EXPECT_TRUE(first.goodbye_sent());
  ASSERT_EQ(kit.control().others().size(), 1u) << "kept until its end arrives";
  // The end report carries the first session's number, which is what lets the record be removed.
  end(kit, first, std::nullopt, true);
  EXPECT_TRUE(kit.control().others().empty());
}

TEST(ControlPairingTest, AllowInputWritesOnlyAChange) {
  ControlKit kit;
  kit.handle(message::AllowInput{false});
  EXPECT_EQ(kit.input->mode(), host_core::input::InputMode::Off);
  EXPECT_NE(testing::read_file(kit.settings_path)->find("allow_input=false"), std::string::npos);
  EXPECT_EQ(kit.logs(), std::vector<std::string>{"app: touch and pen input turned off"});

  // With the file removed, an unneeded write would show up as a new file.
  std::filesystem::remove(kit.settings_path);
  kit.clear_updates();
  kit.handle(message::AllowInput{false});
  EXPECT_FALSE(std::filesystem::exists(kit.settings_path));
  EXPECT_TRUE(kit.logs().empty());

  kit.handle(message::AllowInput{true});
  EXPECT_EQ(kit.input->mode(), host_core::input::InputMode::On);
  EXPECT_EQ(kit.logs(), std::vector<std::string>{"app: touch and pen input allowed"});
}

TEST(ControlPairingTest, ChoicesForKeysThatAreNotPairedOnlyLog) {
  ControlKit kit;
  // Three different refusals: text that is no key, a valid key that is not paired, and the
  // separate check made when disconnecting.
  kit.handle(message::SetNickname{"zz", "Desk"});
  kit.handle(message::TurnDevice{kB.to_hex(), Orientation::Portrait});
  kit.handle(message::DisconnectDevice{"not hex"});
  EXPECT_EQ(kit.logs(), (std::vector<std::string>{"nickname: \"zz\" is not a device key",
                                                  "orientation: " + kB.fingerprint() + " is not a paired device",
                                                  "disconnect: \"not hex\" is not a device key"}));
  // A refused choice must stop before save_settings(), which would have created the file.
  EXPECT_FALSE(std::filesystem::exists(kit.settings_path));
}

TEST(ControlPairingTest, ProfileChangesAreLoggedAndSavedOnlyWhenTheyChange) {
  ControlKit kit;
  kit.pair(kA, "Tab A");
  kit.handle(message::SetNickname{kA.to_hex(), "Desk"});
  kit.handle(message::SetDeviceVideo{kA.to_hex(), host_core::stream_choice::VideoChoice{protocol::Codec::Hevc}});
  EXPECT_EQ(kit.logs(), (std::vector<std::string>{"nickname: changed for " + kA.fingerprint(),
                                                  "video: changed for " + kA.fingerprint()}));
  // The stream policy looks the device up by its key, so a peer built by hand with the same key is
  // enough to ask it.
  transport::secure::store::PairedPeer peer{"Tab A", kA, 1, 0};
  EXPECT_EQ(kit.streams->for_session(peer).video.codec, protocol::Codec::Hevc);

  std::filesystem::remove(kit.settings_path);
  kit.clear_updates();
  // The same nickname again is no change, so neither a log line nor a new file may follow.
  kit.handle(message::SetNickname{kA.to_hex(), "Desk"});
  EXPECT_TRUE(kit.logs().empty());
  EXPECT_FALSE(std::filesystem::exists(kit.settings_path));
}

TEST(ControlPairingTest, WithoutASettingsFileTheStreamPolicyIsStillRefreshed) {
  // Without a path save_settings() returns before writing, but after it has updated the stream
  // policy.
  ControlKit kit([](HostAppConfig& config) { config.settings_path.reset(); });
  kit.pair(kA, "Tab A");
  kit.handle(message::SetDeviceFrameRate{kA.to_hex(), host_core::stream_choice::FrameRateChoice{30}});
  transport::secure::store::PairedPeer peer{"Tab A", kA, 1, 0};
  EXPECT_EQ(kit.streams->for_session(peer).frame_rate.fps, 30u);
  EXPECT_FALSE(std::filesystem::exists(kit.settings_path));
}

TEST(ControlPairingTest, AnOrientationChangeRestartsOnlyTheStreamingDevice) {
  ControlKit kit;
  kit.pair(kA, "Tab A");
  kit.pair(kB, "Tab B");
  kit.handle(message::SetDeviceOrientation{kB.to_hex(), Orientation::Portrait});  // not streaming: the book only
  EXPECT_FALSE(contains(kit.logs(), "restarts"));
  EXPECT_NE(testing::read_file(kit.settings_path)->find(kB.to_hex()), std::string::npos);

  const auto played = start(kit, kA, "Tab A");  // its switch starts in landscape
  stream(kit, played);
  kit.clear_updates();
  // The request goes to the switch even though it changes nothing there; the refusal is what keeps
  // the log empty.
  kit.handle(message::TurnDevice{kA.to_hex(), Orientation::Landscape});
  EXPECT_FALSE(contains(kit.logs(), "restarts")) << "the switch refuses the choice it started with";

  kit.handle(message::SetDeviceOrientation{kA.to_hex(), Orientation::Portrait});
  // The orientation is still portrait, yet following the rotation makes it a new choice, hence the
  // second restart line.
  kit.handle(message::SetFollowRotation{kA.to_hex(), true});
  EXPECT_EQ(kit.logs(), (std::vector<std::string>{
                            "orientation: " + kA.fingerprint() + " restarts in portrait",
                            "orientation: " + kA.fingerprint() + " restarts in portrait, following its rotation"}));
  auto shared_switch = played.handle.orientation_switch;  // copies share one switch
  // Two requests were made and none taken, so the switch holds the later one, with rotation
  // followed.
  EXPECT_EQ(shared_switch.take_request(),
            (protocol::orientation::OrientationChoice{Orientation::Portrait, true}));
}

TEST(ControlPairingTest, StreamingTeachesTheProfileItsFacts) {
  struct Case {
    const char* name;
    std::int64_t wall_ms;
    std::uint64_t last_connected;
  };
  // The first clock ends in 999 ms and must still give the whole second. The second lies 5 s
  // before 1970 and must give 0 instead of wrapping to a huge unsigned number.
  const Case kCases[] = {
      {"now", static_cast<std::int64_t>(ControlKit::kWallSeconds) * 1000 + 999, ControlKit::kWallSeconds},
      {"a clock before 1970 passes 0", -5000, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ControlKit kit;
    kit.pair(kA, "Tab A");
    kit.wall_ms = c.wall_ms;
    const auto played = start(kit, kA, "Tab A", Origin::Network, std::nullopt, 0x1a2b);
    // Read before any streaming report: the id is stored as soon as the session is authenticated,
    // while the facts below wait for the stream.
    EXPECT_EQ(kit.control().profiles().profile(kA).discovery_id, 0x1a2bu) << "learned at authentication";
    stream(kit, played);
    const auto profile = kit.control().profiles().profile(kA);
    EXPECT_EQ(profile.last_connected, c.last_connected);
    EXPECT_EQ(profile.last_link, Link::Wifi);
    EXPECT_EQ(profile.panel, (profiles::PanelSize{2732, 2048}));
    // Taken out when it was recorded, so a later report cannot record the same start twice.
    EXPECT_FALSE(kit.control().streaming_record());
  }
}

// ---- connecting with a device on the network ----

struct NetworkKit {
  explicit NetworkKit(std::chrono::milliseconds invite_wait = 10s)
      : kit([&](HostAppConfig& config) {
          // Reads the fake device's port while the kit is being built, so the device member has to
          // stay declared before the kit.
          config.invite_port = device.address().port;
          config.invite_wait = invite_wait;
        }) {
    // Without this, connect() would stop at NotListening and no invite would be sent. The two
    // ports come back in the invite.
    kit.handle(message::Listening{true, 47800, 47801});
  }
  void list(std::uint64_t id, std::string name) {
    DeviceAnnouncement a;
    a.device_id = id;
    a.device_name = std::move(name);
    // The message carries the whole list, so the earlier devices are sent again with the new one
    // and stay listed.
    seen.push_back(device.seen(a));
    kit.handle(message::NetworkDeviceSeen{seen});
  }

  FakeDevice device;
  ControlKit kit;
  std::vector<transport::device_discovery::DiscoveredDevice> seen;
};

TEST(ControlConnectTest, AnInvitedDeviceAnswers) {
  struct Case {
    const char* name;
    FakeDevice::Answer answer;
    std::chrono::milliseconds wait;
    // Also picks the checks below: empty expects a wait and no notification, a value expects a
    // failure and one notification.
    std::optional<Kind> failed;  // none: accepted, waiting on Wi-Fi
  };
  const Case kCases[] = {
      {"accepted", FakeDevice::Answer::Accept, 10s, std::nullopt},
      {"busy", FakeDevice::Answer::Busy, 10s, Kind::Busy},
      {"no answer", FakeDevice::Answer::Silent, 200ms, Kind::NoAnswer},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    NetworkKit net(c.wait);
    net.device.answer_invites(42, c.answer);
    net.list(42, "Tab");
    net.kit.handle(message::Connect{DeviceKey::network(42)});
    // The state changes in connect() itself, before the invite's thread has reported anything.
    ASSERT_TRUE(current<state::Inviting>(net.kit));
    EXPECT_TRUE(contains(net.kit.logs(), "connect: inviting Tab at " + net.device.address().to_string()));

    // Waits for the thread's report and handles it on this thread, which is what moves the session
    // on.
    ASSERT_TRUE(net.kit.handle_next());
    ASSERT_TRUE(net.device.wait_for_invites(1));
    const auto invite = net.device.invites().front();
    EXPECT_EQ(invite.host_name, "Studio Mac");
    EXPECT_EQ(invite.host_id, ControlKit::kHostId);
    EXPECT_EQ(invite.device_id, 42u);
    // The kit's counter starts at 700, and this is the first invite.
    EXPECT_EQ(invite.invite_number, 700u);
    EXPECT_EQ(invite.control_port, 47800);
    EXPECT_EQ(invite.stream_port, 47801);
    if (!c.failed) {
      const auto* waiting = current<state::Waiting>(net.kit);
      ASSERT_TRUE(waiting);
      EXPECT_EQ(waiting->link, Link::Wifi);
      // Even an accepted invite waits with the firewall hint, which is what to look at if the
      // device never manages to connect.
      EXPECT_EQ(waiting->problem.kind(), Kind::Firewall);
      EXPECT_TRUE(net.kit.notifications().empty());
    } else {
      const auto* failed = current<state::Failed>(net.kit);
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->problem.kind(), *c.failed);
      ASSERT_EQ(net.kit.notifications().size(), 1u);
      EXPECT_TRUE(std::holds_alternative<note::ConnectFailed>(net.kit.notifications()[0]));
    }
  }
}

TEST(ControlConnectTest, ASecondConnectCancelsTheFirstInviteWhoseLateAnswerIsIgnored) {
  // A wait far beyond handle_next's, so only the cancel flag can end it.
  NetworkKit net(10min);
  net.device.answer_invites(1, FakeDevice::Answer::Silent);
  net.list(1, "Tab One");
  net.list(2, "Tab Two");
  net.kit.handle(message::Connect{DeviceKey::network(1)});
  ASSERT_TRUE(net.device.wait_for_invites(1));
  net.kit.handle(message::Connect{DeviceKey::network(2)});
  // The first thread gives up at once on its cancel flag; both report.
  ASSERT_TRUE(net.kit.handle_next());
  // The two reports may come in either order. The first invite's number, 700, never matches the
  // live 701, so it is dropped.
  ASSERT_TRUE(net.kit.handle_next());
  const auto* waiting = current<state::Waiting>(net.kit);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->name, "Tab Two");
  EXPECT_TRUE(net.kit.notifications().empty());
  // Two invites from 700 onwards leave the counter at 702; the cancelled one used up its number
  // too.
  EXPECT_EQ(net.kit.control().invite_counter(), 702u);
}

TEST(ControlConnectTest, OnlyTheLiveInviteTakesItsAnswer) {
  struct Case {
    const char* name;
    std::uint64_t first;
    std::uint64_t second;
  };
  // In both cases the names are equal, and in the first the device id as well, so only the
  // invite's number can tell the answers apart.
  const Case kCases[] = {
      {"the same silent device picked twice", 1, 1},
      {"two devices of one name", 1, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // An unanswered invite is sent again every 3 s of its 9.
    NetworkKit net(9s);
    net.device.answer_invites(1, FakeDevice::Answer::Silent);
    net.device.answer_invites(2, FakeDevice::Answer::Silent);
    net.list(1, "Tab");
    net.list(2, "Tab");
    net.kit.handle(message::Connect{DeviceKey::network(c.first)});
    ASSERT_TRUE(net.device.wait_for_invites(1));
    net.kit.handle(message::Connect{DeviceKey::network(c.second)});
    // The second invite must have reached the device before the reports are read, so that both
    // invites are known to have run.
    ASSERT_TRUE(net.device.wait_for_invites(2));

    ASSERT_TRUE(net.kit.handle_next());  // the cancelled invite's no-answer
    ASSERT_TRUE(current<state::Inviting>(net.kit)) << "the live invite still runs";
    EXPECT_TRUE(net.kit.notifications().empty());

    // Changed only now, so that the first sending went unanswered and the acceptance belongs to a
    // repeat of the live invite.
    net.device.answer_invites(c.second, FakeDevice::Answer::Accept);
    ASSERT_TRUE(net.kit.handle_next());  // accepted when sent again
    const auto* waiting = current<state::Waiting>(net.kit);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->name, "Tab");
    ASSERT_TRUE(net.kit.control().invite_target());
    // The names are equal, so the id is what shows which device the target belongs to.
    EXPECT_EQ(net.kit.control().invite_target()->discovery_id, c.second);
    EXPECT_TRUE(net.kit.notifications().empty());
  }
}

TEST(ControlConnectTest, ConnectsThatCannotStart) {
  struct Case {
    const char* name;
    std::function<void(ControlKit&)> setup;
    DeviceKey key;
    // Empty means connect() only logs and leaves the session idle; a value means the session fails
    // with that problem and one notification.
    std::optional<Kind> failed;
    std::string log;
  };
  // These cover connect()'s exits that start nothing: no listening engine, no dialer, no switcher,
  // a link already open and a row that is gone. The kit has no watchers until a message hands them
  // over.
  const Case kCases[] = {
      {"a network device while the engine does not listen",
       [](ControlKit& kit) {
         transport::device_discovery::DiscoveredDevice d;
         d.device_id = 5;
         d.device_name = "Tab";
         d.address = IpAddr::v4(127, 0, 0, 1);
         kit.handle(message::NetworkDeviceSeen{{d}});
       },
       DeviceKey::network(5), Kind::NotListening, ""},
      {"an iPad without the usbmux watcher",
       [](ControlKit& kit) { kit.handle(message::UsbmuxDevices{{usbmux_listing("DMP1")}}); },
       DeviceKey::usb("usbmux:DMP1"), Kind::UsbUnavailable, ""},
      {"an Android device without the accessory watcher",
       [](ControlKit& kit) {
         kit.handle(message::UsbDevices{{accessory_listing("18d1:4ee7@1", usb_host::watch::DeviceStatus::ready())}});
       },
       DeviceKey::usb("18d1:4ee7@1"), Kind::UsbUnavailable, ""},
      {"an accessory link already open",
       [](ControlKit& kit) {
         kit.handle(message::UsbDevices{{accessory_listing(
             "18d1:4ee7@1", usb_host::watch::DeviceStatus::of(usb_host::watch::DeviceStatus::Kind::LinkOpen))}});
       },
       DeviceKey::usb("18d1:4ee7@1"), std::nullopt,
       "connect: Pixel is already connected by cable; pick it on Wi-Fi or replug the cable"},
      {"a device no longer listed", [](ControlKit&) {}, DeviceKey::usb("gone"), std::nullopt,
       "connect: Usb(\"gone\") is no longer listed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ControlKit kit;
    c.setup(kit);
    // Listing the devices may log by itself; clearing lets the whole log be compared with one
    // line.
    kit.clear_updates();
    kit.handle(message::Connect{c.key});
    if (c.failed) {
      const auto* failed = current<state::Failed>(kit);
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->problem.kind(), *c.failed);
      EXPECT_EQ(kit.notifications().size(), 1u);
    } else {
      EXPECT_TRUE(current<state::Idle>(kit));
      EXPECT_EQ(kit.logs(), std::vector<std::string>{c.log});
    }
  }
}

TEST(ControlConnectTest, PickingAStreamingDeviceEndsItsSessionWhilePickingAnotherKeepsIt) {
  struct Case {
    const char* name;
    // Together with the device picked this chooses the branch in connect(): keep the session, end
    // it because it is the same device, or end it for lack of room.
    std::uint64_t max_devices;
    const char* picked;  // the usbmux serial picked
    bool first_ends;
    std::size_t others;
  };
  const Case kCases[] = {
      {"room for two, the streaming device picked again", 2, "DMPA", true, 0},
      {"room for two, another device picked", 2, "DMPB", false, 1},
      {"one place, another device picked", 1, "DMPB", true, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ControlKit kit;
    kit.handle(message::MaxDevices{c.max_devices});
    kit.pair(kA, "Tab A");
    // Both rows are listed from the start, so the picked one is found in each case.
    kit.handle(message::UsbmuxDevices{{usbmux_listing("DMPA"), usbmux_listing("DMPB")}});
    // Over its cable A's profile learns its serial, so its row is A's.
    auto first = start(kit, kA, "Tab A", Origin::Usb, Peer::named("usbmux DMPA"));
    stream(kit, first);
    kit.handle(message::Connect{DeviceKey::usb(std::string("usbmux:") + c.picked)});
    // For the first two cases 0 + 1 < 2 holds, so the key decides: the same device ends, another
    // keeps it streaming. In the third 1 < 1 fails and the session ends.
    EXPECT_EQ(first.goodbye_sent(), c.first_ends);
    EXPECT_EQ(kit.control().others().size(), c.others);
  }
}

TEST(ControlConnectTest, ADeviceStreamingBesideAnotherIsNotConnectedAgain) {
  ControlKit kit;
  kit.handle(message::MaxDevices{2});
  kit.pair(kA, "Tab A");
  kit.handle(message::UsbmuxDevices{{usbmux_listing("DMPA")}});
  auto first = start(kit, kA, "Tab A", Origin::Usb, Peer::named("usbmux DMPA"));
  stream(kit, first);
  // Moves the first device to the others with its handle, which is what makes connect() refuse it.
  start(kit, kB, "Tab B", Origin::Network, network_peer(2));
  kit.clear_updates();
  kit.handle(message::Connect{DeviceKey::usb("usbmux:DMPA")});
  // The line uses the name from the USB row, "iPad", and not the name the session gave.
  EXPECT_EQ(kit.logs(), std::vector<std::string>{"connect: iPad is already streaming next to another device"});
  EXPECT_FALSE(first.goodbye_sent());
}

TEST(ControlConnectTest, CableConnectsAskTheirWatchers) {
  ControlKit kit;
  // The test keeps the receiving ends of both request channels, so it can read which identity was
  // asked for without a real watcher.
  auto [switch_tx, switch_rx] = usb_host::detail::channel<std::string>();
  auto usbmux_requests = std::make_shared<usbmux::watcher::detail::RequestChannel>();
  kit.handle(message::UsbDialer{usb_host::usb::SwitchRequester(switch_tx)});
  kit.handle(message::UsbmuxDialer{usbmux::watcher::ConnectRequester(usbmux_requests)});
  kit.handle(message::UsbmuxDevices{{usbmux_listing("DMP1")}});
  kit.handle(message::UsbDevices{{accessory_listing("18d1:4ee7@1", usb_host::watch::DeviceStatus::ready())}});

  kit.handle(message::Connect{DeviceKey::usb("usbmux:DMP1")});
  // The whole identity is handed on, with its prefix.
  EXPECT_EQ(usbmux_requests->take_all(), std::vector<std::string>{"usbmux:DMP1"});
  const auto* waiting = current<state::Waiting>(kit);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->link, Link::Usb);
  EXPECT_EQ(waiting->problem.kind(), Kind::UsbAppClosed);

  kit.handle(message::Connect{DeviceKey::usb("18d1:4ee7@1")});
  // The second connect replaces the first wait. Having no session handle, the first needs no
  // goodbye and its request is not taken back.
  EXPECT_EQ(switch_rx.drain(), std::vector<std::string>{"18d1:4ee7@1"});
  waiting = current<state::Waiting>(kit);
  ASSERT_TRUE(waiting);
  // The text is the configured hint: a ready row has no problem of its own to show instead.
  EXPECT_EQ(waiting->problem, problem::Problem(Kind::UsbPrompt, "Unlock the device and accept the USB prompt on it."));
  EXPECT_TRUE(contains(kit.logs(), "connect: dialling iPad on the cable (usbmux)"));
  EXPECT_TRUE(contains(kit.logs(), "connect: switching Pixel to accessory mode (ready)"));

  // The driver installs while we wait, then its status goes.
  kit.handle(message::UsbDevices{{accessory_listing(
      "18d1:4ee7@1", usb_host::watch::DeviceStatus::of(usb_host::watch::DeviceStatus::Kind::DriverInstalling))}});
  EXPECT_EQ(current<state::Waiting>(kit)->problem.kind(), Kind::UsbDriverInstalling);
  kit.handle(message::UsbDevices{{accessory_listing("18d1:4ee7@1", usb_host::watch::DeviceStatus::ready())}});
  // The row no longer reports a problem, so the driver hint gives way to the prompt again.
  EXPECT_EQ(current<state::Waiting>(kit)->problem.kind(), Kind::UsbPrompt);
}

TEST(ControlConnectTest, RefreshWakesTheSearchAndRetriesOnlyAFailedEngine) {
  ControlKit kit;
  kit.handle(message::EngineState{engine::Ready{}});
  kit.handle(message::Refresh{});
  // Taking the wake-up out also leaves the channel empty for the second refresh.
  EXPECT_TRUE(kit.wake->try_recv());
  EXPECT_FALSE(kit.retry_now->load());
  kit.handle(message::EngineState{engine::Failed{problem::Problem(Kind::PortInUse, "taken")}});
  kit.handle(message::Refresh{});
  // The same message now sets the flag, and the engine's state is the only thing that changed.
  EXPECT_TRUE(kit.retry_now->load());
}

TEST(ControlConnectTest, CableTargetAnswersAndReadsTheBindings) {
  // Shared with the callback, so the bindings can be changed after the kit is built. They are read
  // anew for each question.
  auto bindings = std::make_shared<std::vector<std::string>>();
  ControlKit kit([&](HostAppConfig& config) {
    config.cable_bindings = std::make_shared<const CableBindings>([bindings] { return *bindings; });
  });
  kit.handle(message::UsbDevices{{accessory_listing("18d1:4ee7@1", usb_host::watch::DeviceStatus::ready())}});
  *bindings = {"USB\\VID_18D1"};
  auto [tx, rx] = base::channel<std::optional<devices::CableTarget>>();
  kit.handle(message::CableTarget{DeviceKey::usb("18d1:4ee7@1"), tx});
  kit.handle(message::CableTarget{DeviceKey::usb("nope"), tx});
  // The outer optional tells that a reply arrived, the inner one that a device was found. An
  // unknown device must still get a reply, or the asker would wait on.
  auto first = rx.try_recv();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->name, "Pixel");
  EXPECT_TRUE((*first)->set_up_for_cable);
  auto second = rx.try_recv();
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  // The bindings are read for both questions but logged once, as the second reading found no
  // change.
  EXPECT_EQ(kit.logs(), (std::vector<std::string>{
                            "usb: devices set up for the cable on this computer: USB\\VID_18D1",
                            "usb: cable setup asked for Pixel (instance USB\\VID_18D1, set up now)",
                            "usb: cable setup asked for Usb(\"nope\"), which is not a USB device listed here"}));
}

// ---- disconnecting ----

TEST(ControlDisconnectTest, ACancelledInviteSendsTheDeviceAwayForSixtySeconds) {
  NetworkKit net(10min);  // only the cancel flag ends the invite's wait
  net.device.answer_invites(1, FakeDevice::Answer::Silent);
  net.list(1, "Tab");
  net.kit.handle(message::Connect{DeviceKey::network(1)});
  net.kit.handle(message::Disconnect{});
  // The cancelled thread still reports, and the report must not move the session out of idle.
  ASSERT_TRUE(net.kit.handle_next());  // the cancelled invite's report
  EXPECT_TRUE(current<state::Idle>(net.kit));

  auto& control = net.kit.control();
  struct Case {
    const char* name;
    Peer peer;
    Link link;
    bool cancelled;
  };
  // The cancelled device is not paired, so no key was remembered and link and address decide. A
  // named stream has no address to compare with the remembered one and is let in.
  const Case kCases[] = {
      {"its address, another port", network_peer(1, 9), Link::Wifi, true},
      {"another address", network_peer(2), Link::Wifi, false},
      {"another link", network_peer(1), Link::Usb, false},
      {"a named stream", Peer::named("usbmux X"), Link::Wifi, false},
  };
  // The clock stands still here, so the cancellation does not expire between the cases.
  for (const auto& c : kCases) EXPECT_EQ(control.is_cancelled(kB, c.peer, c.link), c.cancelled) << c.name;

  // Uses the address and id of the cancelled invite, so it is turned away although its key was not
  // known when the user disconnected.
  auto early = start(net.kit, kA, "Tab", Origin::Network, network_peer(1), 1);
  EXPECT_TRUE(early.goodbye_sent());
  EXPECT_FALSE(control.handle());
  EXPECT_TRUE(contains(net.kit.logs(), "session: Tab (127.0.0.1:50000) sent away: its connect was cancelled"));

  // Reaches the deadline exactly. That already counts as expired, so the same device is accepted
  // and the record is cleared.
  net.kit.advance(60s);
  auto later = start(net.kit, kA, "Tab", Origin::Network, network_peer(1), 1);
  EXPECT_FALSE(later.goodbye_sent());
  ASSERT_TRUE(control.handle());
  EXPECT_EQ(control.handle()->session, later.handle.session);
  EXPECT_FALSE(control.cancelled_connect());
}

TEST(ControlDisconnectTest, ADeviceThatStoppedReadingNeverHoldsTheLoop) {
  ControlKit kit;
  // Its Goodbye can only go once the device is closed.
  auto device = testing::tcp_device(true, std::nullopt);
  ASSERT_TRUE(device);
  PlayedSession played = kit.session_of(kA, "Tab");
  // Replaces the played control with a real socket whose other end does not read, so that sending
  // the goodbye blocks.
  played.handle.control = device->control;
  kit.handle(message::SessionStarting{played.handle, network_peer(), Origin::Network});
  stream(kit, played);
  kit.run_on_thread();

  (void)kit.sender().send(message::Disconnect{});
  (void)kit.sender().send(message::AllowInput{false});
  // The input message is queued behind the disconnect, so a snapshot with input off proves the
  // loop got past the blocked goodbye.
  const bool published = kit.wait_for([](const std::vector<Update>& updates) {
    return std::any_of(updates.begin(), updates.end(), [](const Update& u) {
      const auto* snapshot = std::get_if<Snapshot>(&u);
      return snapshot && !snapshot->input_allowed;
    });
  });
  EXPECT_FALSE(played.stop_set()) << "the Goodbye, and the stop after it, still wait on the device";
  // Closing the device makes the blocked send fail, which lets the stop after it go ahead and the
  // join below finish.
  device->device = transport::tcp::TcpStream(base::UniqueFd());  // the send fails at last
  EXPECT_TRUE(published) << "the loop waited on the device";
  (void)kit.sender().send(message::Stop{});
  kit.join();
  EXPECT_TRUE(played.stop_set());
}

TEST(ControlDisconnectTest, DisconnectDeviceOfTheCurrentKeyIsDisconnect) {
  ControlKit kit;
  const auto played = start(kit, kA, "Tab");
  stream(kit, played);
  kit.clear_updates();
  // A valid key without a session: neither a log line nor a goodbye may follow.
  kit.handle(message::DisconnectDevice{kB.to_hex()});  // no session of it
  EXPECT_TRUE(kit.logs().empty());
  EXPECT_FALSE(played.goodbye_sent());

  kit.handle(message::DisconnectDevice{kA.to_hex()});
  EXPECT_TRUE(played.goodbye_sent());
  EXPECT_TRUE(kit.control().handle()) << "the handle stays until the end event";
  end(kit, played, std::nullopt, false);
  EXPECT_TRUE(current<state::Idle>(kit));
  // One notification for the whole disconnect, although both the request and the end report passed
  // through the session. The missing goodbye is not shown as a lost connection.
  EXPECT_EQ(kit.notifications(), (std::vector<session::Notification>{note::Disconnected{"Tab"}}));
}

// ---- session events ----

TEST(ControlSessionTest, AConnectedDeviceIsNotifiedAndItsProfileLearnsTheLink) {
  ControlKit kit;
  kit.pair(kA, "Tab A");
  kit.handle(message::UsbDevices{{accessory_listing("18d1:4ee7@1", usb_host::watch::DeviceStatus::ready())}});
  // The peer's name equals the row's label, which is how the session gets the serial that the
  // profile then learns.
  auto played = start(kit, kA, "Tab A", Origin::Usb, Peer::named("Pixel link"));
  EXPECT_TRUE(contains(kit.logs(), "usb: " + kA.fingerprint() + " is the device with USB serial PX1"));
  stream(kit, played);
  EXPECT_EQ(kit.notifications(), (std::vector<session::Notification>{note::Connected{"Tab A", Link::Usb}}));
  EXPECT_EQ(kit.control().profiles().profile(kA).last_link, Link::Usb);
  EXPECT_EQ(kit.control().profiles().profile(kA).usb_serial, "PX1");
  EXPECT_NE(testing::read_file(kit.settings_path)->find("last_link=usb"), std::string::npos);
  EXPECT_TRUE(contains(kit.logs(), "session: Tab A connected over usb (Pixel link)"));
  ASSERT_TRUE(kit.control().arrival());
  // A cable stream has no address, so only its link is remembered as the arrival.
  EXPECT_FALSE(kit.control().arrival()->address);
}

TEST(ControlSessionTest, ADropAndReturnWithinTwentySeconds) {
  struct Case {
    const char* name;
    Origin origin;
    Peer peer;
    std::vector<session::Notification> notified;
  };
  // The first return differs only in its port and must pass unnoticed. The second comes over adb,
  // so the user is told about the new link.
  const Case kCases[] = {
      {"on the same link: nothing", Origin::Network, network_peer(1, 50'001), {}},
      {"on another link: switched", Origin::Stream, Peer::network(SocketAddr{IpAddr::v4(127, 0, 0, 1), 47801}),
       {note::Switched{"Tab", Link::Adb}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ControlKit kit;
    auto first = start(kit, kA, "Tab");
    stream(kit, first);
    end(kit, first, std::string("the connection was reset"));
    ASSERT_TRUE(current<state::Reconnecting>(kit));
    // One second inside the twenty the session waits for its device.
    kit.advance(19s);
    kit.clear_updates();
    auto second = start(kit, kA, "Tab", c.origin, c.peer);
    stream(kit, second);
    EXPECT_EQ(kit.notifications(), c.notified);
    EXPECT_TRUE(current<state::Streaming>(kit));
  }
}

TEST(ControlSessionTest, ARecordComingBackIsItsOwnDevicesAlone) {
  const PublicKey kPhone = device_key(0xc3);
  struct Case {
    const char* name;
    // Decides what the user is told when another device takes the place: a session that had
    // streamed is disconnected, one that had not is a failed connect.
    bool first_streams;
    std::chrono::seconds gap;  // from the drop to the next connection
    const PublicKey* next;
    const char* next_name;
    bool next_streams;
    const char* shown;  // the record's name at the end
    std::vector<session::Notification> notified;
  };
  const Case kCases[] = {
      {"it streamed, another device connects",
       true,
       5s,
       &kPhone,
       "Phone B",
       true,
       "Phone B",
       {note::Disconnected{"iPad A"}, note::Connected{"Phone B", Link::Wifi}}},
      {"it dropped before its first frame, another device connects",
       false,
       10s,
       &kPhone,
       "Phone B",
       false,
       "Phone B",
       {note::ConnectFailed{"iPad A", problem::Problem(Kind::Lost, "the connection was reset")}}},
      {"it comes back itself", true, 5s, &kA, "iPad A", true, "iPad A", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ControlKit kit;
    auto first = start(kit, kA, "iPad A");
    if (c.first_streams) stream(kit, first);
    kit.advance(1500ms);
    end(kit, first, std::string("the connection was reset"));
    ASSERT_TRUE(current<state::Reconnecting>(kit));
    // In the second case the times add up to 1.5 + 10 + 3.5 = 15 s, the first device's full start
    // limit. The new device has then been starting for only 3.5 s and must not be timed out.
    kit.advance(c.gap);
    kit.clear_updates();

    auto next = start(kit, *c.next, c.next_name, Origin::Network, network_peer(2));
    // Past the first device's 15 s from its first start.
    kit.advance(3500ms);
    if (c.next_streams) stream(kit, next);
    // Null for a state without a name, hence the check before it is read.
    const auto* name = session::state_name(kit.control().session().state());
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, c.shown);
    EXPECT_TRUE(c.next_streams ? current<state::Streaming>(kit) != nullptr : current<state::Starting>(kit) != nullptr);
    EXPECT_EQ(kit.notifications(), c.notified);
    EXPECT_FALSE(next.goodbye_sent());
    // Would appear if the first device's start time were carried over to the next one.
    EXPECT_FALSE(contains(kit.logs(), "did not start streaming"));
  }
}

TEST(ControlSessionTest, ADeviceOverTheStreamListenerIsADeviceOverAdb) {
  ControlKit kit;
  // The device gives no name, so the fallback is used. The stream origin decides the link,
  // although the peer has a network address.
  auto played = start(kit, kA, "", Origin::Stream, Peer::network(SocketAddr{IpAddr::v4(127, 0, 0, 1), 40000}));
  const auto* starting = current<state::Starting>(kit);
  ASSERT_TRUE(starting);
  EXPECT_EQ(starting->name, "a device over adb");
  EXPECT_EQ(starting->link, Link::Adb);
  kit.handle(message::SessionLive{session::LiveNumbers{60, 8, 2}, kA, played.handle.session});
  EXPECT_TRUE(current<state::Starting>(kit)) << "live numbers of a starting session are dropped";
}

TEST(ControlSessionTest, WithRoomForTwoTheFirstDeviceStreamsBesideTheSecond) {
  ControlKit kit;
  kit.handle(message::MaxDevices{2});
  auto first = start(kit, kA, "Tab A");
  stream(kit, first);
  auto second = start(kit, kB, "Tab B", Origin::Network, network_peer(2));
  EXPECT_TRUE(contains(kit.logs(), "session: " + kA.fingerprint() + " keeps streaming while another device connects"));
  ASSERT_EQ(kit.control().others().size(), 1u);
  // A reference into the list, used only before the end report below erases the record.
  const Other& other = kit.control().others()[0];
  EXPECT_EQ(other.key, kA);
  EXPECT_EQ(other.session_number, first.handle.session);
  EXPECT_EQ(kit.control().device_key(), kB);

  // The first device's reports follow its number.
  kit.handle(message::SessionLive{session::LiveNumbers{59, 10, 1}, kA, first.handle.session});
  const auto* streaming = std::get_if<state::Streaming>(&kit.control().others()[0].session.state());
  ASSERT_TRUE(streaming);
  EXPECT_EQ(streaming->live, (session::LiveNumbers{59, 10, 1}));
  EXPECT_TRUE(current<state::Starting>(kit)) << "the current session is untouched";
  ASSERT_EQ(kit.snapshots().back().others.size(), 1u);
  EXPECT_EQ(kit.snapshots().back().others[0].key, kA.to_hex());

  kit.clear_updates();
  end(kit, first, std::nullopt, true);
  EXPECT_TRUE(kit.control().others().empty());
  // The session beside the current one gets its own notification when it ends, while the second
  // device goes on.
  EXPECT_EQ(kit.notifications(), (std::vector<session::Notification>{note::Disconnected{"Tab A"}}));
  stream(kit, second);
  EXPECT_TRUE(current<state::Streaming>(kit));

  // With one place, connecting another device ends the current one first.
  kit.handle(message::MaxDevices{1});
  kit.handle(message::UsbmuxDevices{{usbmux_listing("DMP1")}});
  // With no others left, 0 + 1 < 1 is false, so connect() ends the second device's session before
  // it looks at the cable.
  kit.handle(message::Connect{DeviceKey::usb("usbmux:DMP1")});
  EXPECT_TRUE(second.goodbye_sent());
}

TEST(ControlSessionTest, ReportsOfAnEarlierSessionOnlyLog) {
  ControlKit kit;
  auto first = start(kit, kA, "Tab");
  // The same key replaces the current session in place and is not moved to the others, so the
  // first session's reports are now out of date.
  auto second = start(kit, kA, "Tab");  // reconnected before the first's end arrived
  kit.clear_updates();
  stream(kit, first);
  end(kit, first, std::string("reset"));
  EXPECT_EQ(kit.logs(),
            (std::vector<std::string>{
                "session: an earlier session of " + kA.fingerprint() + " streams; the window follows its newer one",
                "session: an earlier session of " + kA.fingerprint() + " ended; the window follows its newer one"}));
  // Neither report may touch the newer session, which has not streamed yet.
  EXPECT_TRUE(current<state::Starting>(kit));
  EXPECT_EQ(kit.control().session_number(), second.handle.session);
}

TEST(ControlSessionTest, FailedSetUps) {
  ControlKit kit;
  // Without a session the failure is that of a first attempt and is logged with its reason.
  kit.handle(message::SessionSetupFailed{"its 9000x9000 screen was refused (TooLarge)", kA});
  EXPECT_TRUE(contains(kit.logs(), "session: could not start: its 9000x9000 screen was refused (TooLarge)"));

  auto played = start(kit, kA, "Tab");
  stream(kit, played);
  kit.clear_updates();
  // The same message while the device streams is a failed second attempt: it gets another log line
  // and leaves the session alone.
  kit.handle(message::SessionSetupFailed{"no display", kA});
  EXPECT_EQ(kit.logs(),
            std::vector<std::string>{"session: could not start again: no display (" + kA.fingerprint() + ")"});
  EXPECT_TRUE(current<state::Streaming>(kit)) << "the current session goes on";
}

}  // namespace
}  // namespace host_app::app
