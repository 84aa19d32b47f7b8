// The application service over MacPlatform and the stand-in, started as the
// desktop starts it: the key opener over the keychain, the Mac's adjuster,
// then loopback only (listeners at port 0, search toward a scripted device,
// no DNS-SD, no usbmux). A device of the core's kit pairs with the code the
// state shows and streams; libavcodec decodes what it received.

#include "macos_host/apple/app_service.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "host_app/testing/fake_device.hpp"
#include "host_app/testing/files.hpp"
#include "host_app/testing/service_kit.hpp"
#include "host_core/testing/device_session.hpp"
#include "macos_host/apple/platform.hpp"
#include "macos_host/apple/testing/apple_test.hpp"
#include "macos_host/testing/decoder.hpp"
#include "transport/secure/pairing.hpp"
#include "usb_host/testing/fake_bus.hpp"

namespace macos_host::apple::app_service {
namespace {

using namespace std::chrono_literals;
using host_app::service::AppService;
using host_app::testing::FakeDevice;
using host_app::view::AppState;
using transport::device_discovery::DeviceAnnouncement;
using transport::net::IpAddr;
using transport::net::SocketAddr;
namespace fs = std::filesystem;
namespace msg = protocol::control;

constexpr std::uint64_t kPadId = 0x5157;
const DeviceAnnouncement kPad{kPadId, 1024, 768, 60'000, 80, "Desk Pad", "Tab 11"};

msg::Hello pad_hello() {
  msg::Hello hello;
  hello.display_width = 1024;
  hello.display_height = 768;
  hello.refresh_millihertz = 60000;
  hello.decoders = *protocol::CodecSet::of({protocol::Codec::H264});
  return hello;
}

class EngineTest : public testing::AppleTest {
 protected:
  void SetUp() override {
    AppleTest::SetUp();
    pad_.announce({kPad});
    change([&](macsim::Control& c) { c.keychain.folder = (home() / "keychain").string(); });
  }
  void TearDown() override {
    service_.reset();
    AppleTest::TearDown();
  }

  fs::path home() const { return folder_.path() / "home"; }
  host_app::files::EnvReader env() const {
    return [home = home()](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return home.string();
      return std::nullopt;
    };
  }

  base::Result<AppService, host_app::service::StartError> start() {
    host_app::service::StartOptions options = start_options(true);
    options.env = env();
    options.open_keys = key_opener(env());
    options.adjust = [mac = std::move(options.adjust), device = pad_.address(),
                      bus = bus_](host_app::app::HostAppConfig& config) {
      mac(config);
      const IpAddr loopback = IpAddr::v4(127, 0, 0, 1);
      config.control_listen = SocketAddr{loopback, 0};
      config.stream_listen = SocketAddr{loopback, 0};
      config.discovery.address = SocketAddr{loopback, 0};
      config.search_targets = std::vector<SocketAddr>{device};
      config.invite_port = device.port;
      config.service_discovery.reset();
      config.usbmux.reset();
      config.usb_bus = bus;
    };
    return AppService::start(std::move(options), [this](host_app::service::EngineEvent event) {
      if (auto* state = std::get_if<host_app::service::StateEvent>(&event)) {
        std::lock_guard lock(mutex_);
        states_.push_back(*state->state);
        changed_.notify_all();
      }
    });
  }
  void start_service() {
    auto started = start();
    ASSERT_TRUE(started.ok()) << started.error().text();
    service_.emplace(std::move(started).value());
  }

  std::optional<AppState> wait_for_state(const std::function<bool(const AppState&)>& done,
                                         std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mutex_);
    std::optional<AppState> found;
    changed_.wait_for(lock, timeout, [&] {
      for (const AppState& s : states_)
        if (done(s)) found = s;
      return found.has_value();
    });
    return found;
  }
  std::string log() const {
    return host_app::testing::read_file(*host_app::files::log_dir(true, env()) / "sidewell.log").value_or("");
  }
  bool listed() {
    const std::string id = host_app::view::connect_id(host_app::devices::DeviceKey::network(kPadId));
    return wait_for_state([&](const AppState& s) {
             return std::any_of(s.devices.begin(), s.devices.end(), [&](const auto& d) { return d.id == id; });
           }).has_value();
  }
  // The device answers the next invite and dials the port it names.
  base::Result<host_core::testing::DeviceSession, std::string> connect(const host_core::testing::DeviceIntro& intro,
                                                                       std::size_t invites) {
    if (!service_->connect(host_app::view::connect_id(host_app::devices::DeviceKey::network(kPadId))))
      return base::Err{std::string("connect was refused")};
    if (!pad_.wait_for_invites(invites)) return base::Err{std::string("no invite came")};
    auto dial = host_core::testing::dial_network(SocketAddr{IpAddr::v4(127, 0, 0, 1), pad_.invites().back().control_port});
    if (!dial.ok()) return base::Err{dial.error()};
    return host_core::testing::DeviceSession::start(std::move(dial).value(), identity_, intro, pad_hello());
  }
  // Pairs with the code the state shows.
  base::Result<host_core::testing::DeviceSession, std::string> pair() {
    service_->pair_new_device();
    const auto shown = wait_for_state([](const AppState& s) { return s.pairing.has_value(); });
    if (!shown) return base::Err{std::string("no code was shown")};
    const auto code = transport::secure::pairing::PairingCode::parse(
        host_app::view::json_value(*shown)["pairing"]["code"].get<std::string>());
    if (!code) return base::Err{std::string("the shown code does not parse")};
    const host_core::testing::DeviceIntro intro{kPadId, "Desk Pad", protocol::auth::PairingMethod::Code, false, &*code};
    return connect(intro, 1);
  }
  static bool ready(const AppState& s, const char* mode) { return s.engine.state == "ready" && s.engine.mode == mode; }

  host_app::testing::TempFolder folder_;
  FakeDevice pad_;
  std::shared_ptr<usb_host::testing::FakeBus> bus_ = std::make_shared<usb_host::testing::FakeBus>();
  transport::secure::keys::Identity identity_ = transport::secure::keys::Identity::generate();
  std::optional<AppService> service_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<AppState> states_;  // guarded by mutex_
};

TEST_F(EngineTest, ADevicePairsWithTheShownCodeAndStreamsItsVirtualDisplay) {
  start_service();
  ASSERT_TRUE(wait_for_state([](const AppState& s) { return ready(s, "extend"); }));
  ASSERT_TRUE(listed());
  auto device = pair();
  ASSERT_TRUE(device.ok()) << device.error() << "\n" << log();
  ASSERT_TRUE(device->pump_until([&] { return device->video().frames().size() >= 30; }, 30s)) << log();
  const std::pair<int, int> agreed{device->accept().stream_width, device->accept().stream_height};
  EXPECT_EQ(agreed, std::make_pair(1024, 768));

  macos_host::testing::Decoder decoder(protocol::Codec::H264);
  for (const auto& f : device->video().frames()) ASSERT_TRUE(decoder.send(f.data));
  const auto pictures = decoder.drain();
  ASSERT_FALSE(pictures.empty());
  for (const auto& p : pictures) EXPECT_EQ(std::make_pair(p.width, p.height), agreed);
  const auto virtuals = [] {
    const auto all = macsim::displays();
    return std::count_if(all.begin(), all.end(), [](const auto& d) { return d.is_virtual && d.online; });
  };
  EXPECT_EQ(virtuals(), 1);

  std::move(*service_).quit();
  service_.reset();
  EXPECT_EQ(virtuals(), 0) << "the engine's end releases its displays";
  for (const char* name : {"engine", "device-search", "host-app", "acceptor", "discovery"})
    EXPECT_FALSE(host_app::testing::thread_named(name)) << name;
  const std::string text = log();
  EXPECT_NE(text.find("app: Sidewell 0.1.2 started (native app)"), std::string::npos) << text;
  EXPECT_NE(text.find(", 0 paired device(s), keys in the Keychain (com.farrowgate.sidewell.host-keys, host)"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("app: stopped\n")) << text;

  // Restarted on the same folders, it knows the device: no code this time.
  states_.clear();
  start_service();
  ASSERT_TRUE(listed());
  const host_core::testing::DeviceIntro known{kPadId, "Desk Pad", protocol::auth::PairingMethod::NoPairing, true,
                                              nullptr};
  auto back = connect(known, 2);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(back->pump_until([&] { return back->video().frames().size() >= 10; }, 30s));
  EXPECT_NE(log().find(", 1 paired device(s), keys in the Keychain"), std::string::npos);
}

TEST_F(EngineTest, WithoutVirtualDisplaysTheEngineMirrorsWithItsNote) {
  change([](macsim::Control& c) { c.virtual_displays.available = false; });
  start_service();
  const auto state = wait_for_state([](const AppState& s) { return ready(s, "mirror"); });
  ASSERT_TRUE(state) << log();
  ASSERT_TRUE(state->engine.note);
  EXPECT_TRUE(state->engine.note->starts_with("virtual displays are not available on this Mac (the private class "))
      << *state->engine.note;
  const std::string text = log();
  EXPECT_NE(text.find("host: no virtual display (virtual displays are not available on this Mac"), std::string::npos)
      << text;
}

// The classes vanish after the engine opened to extend: the first device
// makes the host mirror display 0 for good, and the engine says so.
TEST_F(EngineTest, AHostThatGivesVirtualDisplaysUpWhileServingTurnsTheEngineToMirroring) {
  start_service();
  ASSERT_TRUE(wait_for_state([](const AppState& s) { return ready(s, "extend"); }));
  ASSERT_TRUE(listed());
  change([](macsim::Control& c) { c.virtual_displays.available = false; });
  auto device = pair();
  ASSERT_TRUE(device.ok()) << device.error() << "\n" << log();
  std::optional<AppState> mirrored;
  ASSERT_TRUE(device->pump_until(
      [&] {
        mirrored = wait_for_state([](const AppState& s) { return ready(s, "mirror"); }, 0ms);
        return mirrored.has_value() && device->video().frames().size() >= 5;
      },
      30s))
      << log();
  ASSERT_TRUE(mirrored->engine.note);
  EXPECT_TRUE(mirrored->engine.note->starts_with("virtual displays are not available on this Mac ("));
  EXPECT_EQ(mirrored->session.orientation, std::nullopt) << "no orientation applies while mirroring";
}

TEST_F(EngineTest, WithoutScreenRecordingTheEngineFailsWithKivorasText) {
  change([](macsim::Control& c) { c.screen_recording = macsim::ScreenRecording::kDenied; });
  start_service();
  const auto failed = wait_for_state([](const AppState& s) { return s.engine.state == "failed"; });
  ASSERT_TRUE(failed);
  ASSERT_TRUE(failed->engine.problem);
  EXPECT_EQ(failed->engine.problem->kind, "setupFailed");
  ASSERT_TRUE(wait_for_state([&](const AppState&) { return log().find(platform::kScreenRecordingNeeded) != std::string::npos; }, 10s))
      << log();
}

TEST_F(EngineTest, ACorruptKeychainItemFailsTheStartAndIsLeftAsItWas) {
  start_service();
  ASSERT_TRUE(wait_for_state([](const AppState& s) { return s.engine.state == "ready"; }));
  std::move(*service_).quit();
  service_.reset();
  std::vector<fs::path> items;
  for (const auto& e : fs::directory_iterator(home() / "keychain")) items.push_back(e.path());
  ASSERT_EQ(items.size(), 1u);
  const std::string corrupt = "not a keyring";
  host_app::testing::write_file(items[0], corrupt);
  fs::permissions(items[0], fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

  auto again = start();
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().text().starts_with("cannot open the keys: cannot read the keys in the Keychain ("))
      << again.error().text();
  EXPECT_NE(again.error().text().find("cannot keep them aside to start over"), std::string::npos);
  EXPECT_EQ(host_app::testing::read_file(items[0]), corrupt);
}

}  // namespace
}  // namespace macos_host::apple::app_service
