/*
 * Runs the app service end to end, with this process also playing the device. The service is
 * started through a kit, or directly for failures before it runs, and then observed from outside:
 * through the states it publishes, its log, its settings file and the names of live threads. The
 * device side is driven by hand, so a session advances only while the test pumps it. The order
 * inside a test matters: a device must be listed before it is connected to, and the service must
 * quit before the same folder is started again.
 */
#include "host_app/service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <system_error>

#include "host_app/app_state.hpp"
#include "host_app/testing/fake_device.hpp"
#include "host_app/testing/service_kit.hpp"
#include "host_core/testing/device_session.hpp"
#include "transport/secure/pairing.hpp"
#include "transport/tcp.hpp"

namespace host_app::service {
namespace {

using namespace std::chrono_literals;
using testing::FakeDevice;
using testing::ServiceKit;
using testing::thread_named;
using transport::device_discovery::DeviceAnnouncement;
using transport::net::IpAddr;
using transport::net::SocketAddr;

constexpr std::uint64_t kPadId = 0x1234;
// The id is the link between the steps: the connect id is built from it and both device intros
// repeat it. The text "Tab 9" is looked for again in the saved settings.
const DeviceAnnouncement kPad{kPadId, 640, 400, 60'000, 80, "Test Pad", "Tab 9"};

// Searches and invites go to the device.
std::function<void(app::HostAppConfig&)> toward(const FakeDevice& device) {
  // The address is captured by value, so the returned function holds no reference to the device.
  // The target list is replaced as a whole, which leaves this address as the only one searched.
  return [address = device.address()](app::HostAppConfig& config) {
    config.search_targets = std::vector<SocketAddr>{address};
    config.invite_port = address.port;
  };
}

bool lists(const view::AppState& state, const std::string& id) {
  return std::any_of(state.devices.begin(), state.devices.end(), [&](const auto& d) { return d.id == id; });
}

// The device answers the invite, dials the port it names and runs its side
// of the session.
base::Result<host_core::testing::DeviceSession, std::string> answer_invite(
    FakeDevice& device, std::size_t invites, const transport::secure::keys::Identity& identity,
    const host_core::testing::DeviceIntro& intro) {
  // `invites` is a running total for the device, not a number of new invites. The device outlives
  // a restart of the service, so the second run waits for 2, and the newest invite is the one that
  // names the current control port.
  if (!device.wait_for_invites(invites)) return base::Err{std::string("no invite came")};
  const auto invite = device.invites().back();
  auto dial = host_core::testing::dial_network(SocketAddr{IpAddr::v4(127, 0, 0, 1), invite.control_port});
  if (!dial.ok()) return base::Err{dial.error()};
  return host_core::testing::DeviceSession::start(std::move(dial).value(), identity, intro,
                                                  host_core::testing::small_hello());
}

TEST(ServiceTest, ADeviceIsListedPairsStreamsAndIsRememberedAcrossARestart) {
  FakeDevice pad;
  pad.announce({kPad});
  ServiceKit kit;
  auto started = kit.start(toward(pad));
  ASSERT_TRUE(started.ok()) << started.error().text();
  AppService service = std::move(started).value();
  const std::string connect = view::connect_id(devices::DeviceKey::network(kPadId));
  // The wait comes before connecting because the connect id refers to a device the service has to
  // have found first.
  ASSERT_TRUE(kit.wait_for_state([&](const view::AppState& s) { return lists(s, connect); }));

  // A second start on the same folder while this one runs.
  auto again = kit.start(toward(pad));
  // The first service is still held here, and the refusal must leave it working: the rest of the
  // test goes on using it.
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is_already_running());
  EXPECT_EQ(again.error().text(), "KIVORA is already running");

  service.pair_new_device();
  const auto shown = kit.wait_for_state([](const view::AppState& s) { return s.pairing.has_value(); });
  ASSERT_TRUE(shown);
  // The code as the window's JSON carries it.
  const auto code = transport::secure::pairing::PairingCode::parse(
      view::json_value(*shown)["pairing"]["code"].get<std::string>());
  // The code is dereferenced below, so a text that does not parse has to end the test here.
  ASSERT_TRUE(code);

  ASSERT_TRUE(service.connect(connect));
  const auto identity = transport::secure::keys::Identity::generate();
  // The intro keeps a pointer to `code`, which therefore has to stay alive while the session uses
  // it.
  const host_core::testing::DeviceIntro intro{kPadId, "Test Pad", protocol::auth::PairingMethod::Code, false, &*code};
  auto session = answer_invite(pad, 1, identity, intro);
  ASSERT_TRUE(session.ok()) << session.error();
  ASSERT_TRUE(session->pump_until([&] { return session->video().frames().size() >= 30; }, 30s));

  // A paired device is addressed by this id, made from its public key. The same id is used below
  // to give it a nickname.
  const std::string forget = "forget:" + identity.public_key().to_hex();
  std::optional<view::AppState> live;
  ASSERT_TRUE(session->pump_until(
      [&] {
        // The zero wait only looks at what has been published. Blocking here would hold up the
        // pump that calls this check, and with it the device side that the awaited state depends
        // on.
        live = kit.wait_for_state(
            [&](const view::AppState& s) {
              // A non-empty `paired` is part of the condition because its front element is read
              // afterwards.
              return s.session.state == "streaming" && s.session.live && !s.paired.empty();
            },
            0ms);
        return live.has_value();
      },
      30s));
  ASSERT_TRUE(live->session.stream);
  EXPECT_EQ(live->session.stream->codec, "H.264");
  EXPECT_EQ(live->session.stream->width, 640);
  EXPECT_EQ(live->session.stream->height, 400);
  EXPECT_EQ(live->session.stream->frame_rate, 60.0);
  EXPECT_EQ(live->session.link, "wifi");
  EXPECT_EQ(live->paired.front().id, forget);
  // The text must keep the fraction: a plain 60 would fail this check even though the number is
  // equal.
  EXPECT_NE(view::json_text(*live).find("\"frameRate\":60.0"), std::string::npos);

  // What the first frame taught the profile is saved.
  const auto settings = testing::read_file(kit.data() / "settings.ini").value_or("");
  EXPECT_NE(settings.find(identity.public_key().to_hex() + ".model=Tab 9"), std::string::npos) << settings;
  EXPECT_NE(settings.find("last_link=wifi"), std::string::npos) << settings;

  ASSERT_TRUE(service.set_nickname(forget, "Desk pad"));
  ASSERT_TRUE(session->pump_until(
      [&] {
        // The nickname has to reach the session that is already streaming, without a reconnect.
        return kit.wait_for_state([](const view::AppState& s) { return s.session.display_name == "Desk pad"; }, 0ms)
            .has_value();
      },
      20s));
  EXPECT_NE(testing::read_file(kit.data() / "settings.ini").value_or("").find("nickname=Desk pad"), std::string::npos);

  // Quitting consumes the service. The thread names are checked right after it returns, with no
  // waiting, so the threads must have ended by then.
  std::move(service).quit();
  for (const char* name : {"engine", "device-search", "host-app", "acceptor", "discovery", "usb-watcher"}) {
    EXPECT_FALSE(thread_named(name)) << name;
  }
  const std::string log = kit.log();
  EXPECT_TRUE(log.ends_with("app: stopped\n")) << log;
  // Equal first and last positions mean the line occurs once. The check above rules out the case
  // where both are npos.
  EXPECT_EQ(log.find("app: stopped"), log.rfind("app: stopped"));
  EXPECT_EQ(log.find(code->display()), std::string::npos) << "the code is never logged";

  // The same keys again: the device streams without a code.
  kit.clear();
  auto restarted = kit.start(toward(pad));
  ASSERT_TRUE(restarted.ok()) << restarted.error().text();
  ASSERT_TRUE(kit.wait_for_state([&](const view::AppState& s) { return lists(s, connect); }));
  ASSERT_TRUE(restarted->connect(connect));
  const host_core::testing::DeviceIntro known{kPadId, "Test Pad", protocol::auth::PairingMethod::NoPairing, true,
                                              nullptr};
  auto back = answer_invite(pad, 2, identity, known);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(back->pump_until([&] { return back->video().frames().size() >= 10; }, 30s));
}

TEST(ServiceTest, StartFailuresLeaveNothingRunning) {
  ServiceKit kit;
  {
    // No folder at all.
    StartOptions options;
    // Every variable reads as unset and no data folder is given, so no source for a folder is
    // left.
    options.env = [](std::string_view) { return std::optional<std::string>(); };
    auto failed = AppService::start(std::move(options), [](EngineEvent) {});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), "there is no folder for the app's files (LOCALAPPDATA or HOME is not set)");
  }
  {
    // Keys that cannot be opened: the start line, then the keys line.
    StartOptions options;
    options.data_folder = kit.data();
    options.client_kind = "test kit";
    // Replaces the opening of the keys with one that fails, after the folder and the log are
    // already in use.
    options.open_keys = [](const std::filesystem::path&, host_core::pairing::HostLabel, base::LogSink) {
      return base::Result<std::shared_ptr<host_core::pairing::HostSecurity>, std::string>(
          base::Err{std::string("the keychain is locked")});
    };
    auto failed = AppService::start(std::move(options), [](EngineEvent) {});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), "cannot open the keys: the keychain is locked");
    const std::string log = kit.log();
    const auto start_line = log.find("app: Sidewell 0.1.2 started (test kit)");
    const auto folder_line = log.find("app: data folder ");
    const auto keys_line = log.find("app: cannot open the keys: the keychain is locked");
    // Checking this position alone is enough. npos is the largest value, so a missing start or
    // folder line would fail one of the two comparisons below.
    ASSERT_NE(keys_line, std::string::npos) << log;
    EXPECT_LT(start_line, folder_line);
    EXPECT_LT(folder_line, keys_line);
  }
}

TEST(ServiceTest, AThreadThatCannotStartStopsTheOthersAndFreesTheLock) {
  const auto refused = std::make_error_code(std::errc::resource_unavailable_try_again);
  ServiceKit kit;
  // Only "host-app" is refused and the other names get real threads, so the start fails with some
  // threads possibly running and needing to be stopped.
  kit.spawn = [refused](std::string name, std::function<void()> body) {
    if (name == "host-app") throw std::system_error(refused);
    return app::spawn_named(std::move(name), std::move(body));
  };
  auto failed = kit.start();
  ASSERT_FALSE(failed.ok());
  // The expected text is built from the error code because its message differs between platforms.
  EXPECT_EQ(failed.error().text(), "cannot start: " + refused.message());
  EXPECT_NE(kit.log().find("app: cannot start: " + refused.message()), std::string::npos) << kit.log();
  for (const char* name : {"engine", "device-search", "acceptor", "discovery", "usb-watcher"}) {
    EXPECT_FALSE(thread_named(name)) << name;
  }

  kit.spawn = app::spawn_named;
  // Starting again in the same folder succeeds only if the failed start released its lock.
  auto next = kit.start();
  ASSERT_TRUE(next.ok()) << next.error().text();
  // Threads are looked up once the engine reports ready, so the check does not race with the
  // start.
  EXPECT_TRUE(kit.wait_for_state([](const view::AppState& s) { return s.engine.state == "ready"; }));
  for (const char* name : {"engine", "device-search", "host-app"}) EXPECT_TRUE(thread_named(name)) << name;
  EXPECT_FALSE(thread_named("network-watch")) << "no network source, no network watch";
}

TEST(ServiceTest, AnUnusableSettingsFileIsSetAsideAndLoggedBeforeItIsRead) {
  ServiceKit kit;
  std::filesystem::create_directories(kit.data());
  // The first line is valid and would turn input off, while the bytes after it are not valid
  // UTF-8. A reader that kept the good part would show up as input not allowed.
  testing::write_file(kit.data() / "settings.ini", "allow_input=false\n\xff\xfe");
  auto started = kit.start();
  ASSERT_TRUE(started.ok()) << started.error().text();
  // Any state will do: the first one published must already carry the defaults.
  const auto state = kit.wait_for_state([](const view::AppState&) { return true; });
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->input_allowed) << "the defaults, not the unusable file";
  EXPECT_NE(kit.log().find("app: cannot read the settings in "), std::string::npos) << kit.log();
  EXPECT_EQ(testing::read_file(kit.data() / "settings.ini.bad"), "allow_input=false\n\xff\xfe");
}

}  // namespace
}  // namespace host_app::service
