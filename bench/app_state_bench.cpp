// The application's per-datagram and per-turn costs: the observed video
// channel's send against a bare send (goal: under 200 ns more a datagram),
// an unchanged publish with 32 device entries and 16 paired devices (goal:
// under 250 us), and that state turned into AppState and its text (goal:
// under 1 ms).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "host_app/app_state.hpp"
#include "host_app/observe.hpp"
#include "host_app/publish.hpp"
#include "host_app/testing/files.hpp"
#include "host_app/testing/publish_loop.hpp"
#include "protocol/video.hpp"

namespace {

using namespace std::chrono_literals;
using host_app::devices::Link;
using protocol::Codec;
using transport::secure::keys::PublicKey;

// Takes every datagram and drops it: what is measured is the wrapper.
class DropDatagrams final : public transport::datagram::DatagramChannel {
 public:
  // Passing the pointer to DoNotOptimize keeps the compiler from dropping the send as having no
  // effect.
  base::Result<void, transport::TransportError> send(base::ByteSpan datagram) override {
    benchmark::DoNotOptimize(datagram.data());
    return base::ok;
  }
  base::Result<std::optional<std::size_t>, transport::TransportError> recv(base::MutableByteSpan,
                                                                          std::chrono::microseconds) override {
    // Succeeds at once with no datagram, ignoring the buffer and the timeout.
    return std::optional<std::size_t>();
  }
};

// The handlers are all empty, so a report from the wrapper costs it the call and its arguments but
// no work behind them.
class NoEvents final : public host_app::observe::SessionEvents {
 public:
  void starting(host_core::server::Peer, host_core::server::Origin, host_app::observe::SessionHandle) override {}
  void streaming(const PublicKey&, std::uint64_t, host_app::session::StreamInfo) override {}
  void live(const PublicKey&, std::uint64_t, host_app::session::LiveNumbers) override {}
  void ended(const PublicKey&, std::uint64_t, bool, std::optional<std::string>) override {}
  void setup_failed(const PublicKey&, std::string) override {}
};

// Encodes fragment `index` of a ten-fragment frame with the largest payload, so sends are measured
// at full size. The payload is built once and shared by later calls.
base::Bytes full_fragment(std::uint16_t index) {
  static const std::vector<std::uint8_t> payload(protocol::video::kMaxFragmentPayload, 0x5a);
  base::Bytes out;
  (void)protocol::video::encode_datagram(
      {7, protocol::video::Fragment{1, false, 1000, index, 10, payload}}, out);
  return out;
}

// The baseline for BM_ObservedVideoSend: the same dropping channel without the wrapper, so the
// difference of the two times is the wrapper's cost per datagram. The datagram is encoded before
// the loop and reused.
void BM_BareDatagramSend(benchmark::State& state) {
  DropDatagrams channel;
  const auto datagram = full_fragment(3);
  for (auto _ : state) benchmark::DoNotOptimize(channel.send(datagram));
}
BENCHMARK(BM_BareDatagramSend);

// A streaming session's sends, one in ten the last of its frame.
void BM_ObservedVideoSend(benchmark::State& state) {
  auto agreed = std::make_shared<host_app::observe::Agreed>();
  agreed->record({60'000, 1920, 1080, Codec::H264});
  // The wrapper owns the inner channel. Both stop flags stay false for the whole run, so the sends
  // are those of a session that goes on.
  host_app::observe::ObservedVideo video(host_app::observe::ObservedVideo::Parts{
      .key = host_app::testing::device_key(1),
      .inner = std::make_unique<DropDatagrams>(),
      .session = 1,
      .events = std::make_shared<NoEvents>(),
      .app_stop = std::make_shared<std::atomic<bool>>(false),
      .session_stop = std::make_shared<std::atomic<bool>>(false),
      .agreed = agreed,
      .clock = transport::clock::MonotonicClock(),
  });
  // All ten fragments are encoded ahead, so encoding is not timed.
  std::vector<base::Bytes> frame;
  for (std::uint16_t i = 0; i < 10; ++i) frame.push_back(full_fragment(i));
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(video.send(frame[next]));
    // Goes from 0 to 9 and back to 0, so every tenth send is the fragment with index 9.
    next = next == 9 ? 0 : next + 1;
  }
}
BENCHMARK(BM_ObservedVideoSend);

// The control loop's parts with 16 paired devices, each seen on Wi-Fi and on
// its cable: 32 entries in 16 rows, the first device streaming.
struct BusyLoop : host_app::testing::PublishLoop {
  BusyLoop() {
    std::vector<transport::device_discovery::DiscoveredDevice> seen;
    std::vector<host_app::devices::UsbListing> cables;
    // The network id 1000 + n and the serial are the same in a device's profile and in its two
    // listings below, which is what lets 32 entries become 16 rows. Keep them in step;
    // BM_PublishUnchanged checks the row count.
    for (std::uint8_t n = 1; n <= 16; ++n) {
      const auto key = host_app::testing::device_key(n);
      const std::string name = "Tablet " + std::to_string(n);
      const std::string serial = "SERIAL" + std::to_string(n);
      // Paired n days before the loop's clock and last streaming n hours before it, so the times
      // differ from device to device.
      pair(key, name, kWallSeconds - 86'400u * n);
      profiles.authenticated_on_network(key, 1000 + n);
      profiles.authenticated_on_usb(key, serial);
      profiles.started_streaming(
          key, {"Model " + std::to_string(n), host_app::profiles::PanelSize{2732, 2048},
                protocol::CodecSet::of({Codec::H264, Codec::Hevc}), Link::Wifi},
          kWallSeconds - 3600u * n);
      // A mixed state: favorites are 4, 8, 12 and 16, nicknames go to 3, 6, 9, 12 and 15, so
      // device 12 has both.
      if (n % 4 == 0) profiles.set_favorite(key, true);
      if (n % 3 == 0) (void)profiles.set_nickname(key, "Desk " + std::to_string(n));
      transport::device_discovery::DiscoveredDevice device;
      device.device_id = 1000 + n;
      device.device_name = name;
      device.device_model = "Model " + std::to_string(n);
      device.panel_width = 2732;
      device.panel_height = 2048;
      device.refresh_millihertz = 120'000;
      device.battery = 50;
      device.address = transport::net::IpAddr::v4(192, 0, 2, n);
      seen.push_back(device);
      cables.push_back({usb_host::watch::DeviceStatus::ready(), "usbmux:" + serial, "iPad", "usbmux " + serial,
                        serial, std::nullopt});
    }
    devices.network_seen(seen, {});
    devices.usbmux_changed(cables);
    encoders = std::vector{Codec::Hevc, Codec::H264};
    network = host_app::network::ConnectedNetwork{"Home", true, host_app::network::Category::Private};
    // The session goes through its steps in order: starting, streaming, then live numbers. Its
    // name and the key set below are those of device 1.
    session.starting_at("Tablet 1", Link::Wifi, monotonic);
    (void)session.streaming({60'000, 2732, 2048, Codec::Hevc});
    session.set_live({59.9, 12.5, 8.25});
    device_key = host_app::testing::device_key(1);
  }
};

void BM_PublishUnchanged(benchmark::State& state) {
  BusyLoop loop;
  loop.publish();
  // Checks that the state has the size the goal is stated for; otherwise the time would belong to
  // some other, perhaps smaller, state.
  const auto rows = loop.last_snapshot.device_rows().size();
  if (loop.updates.size() != 1 || loop.last_snapshot.devices.size() != 32 || rows != 16 ||
      loop.last_snapshot.paired.size() != 16) {
    state.SkipWithError("the busy state was not built");
    return;
  }
  // Nothing is changed between the turns, so a publish has nothing new to hand on.
  for (auto _ : state) loop.publish();
  // A second update would mean that the loop had timed the changed path instead.
  if (loop.updates.size() != 1) state.SkipWithError("an unchanged snapshot was handed on");
}
BENCHMARK(BM_PublishUnchanged)->Unit(benchmark::kMicrosecond);

// Publishes once to fill last_snapshot, then times both steps together, from snapshot to AppState
// and from that to JSON text. The snapshot is reused, so publishing is not in the figure.
void BM_AppStateText(benchmark::State& state) {
  BusyLoop loop;
  loop.publish();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto text = host_app::view::json_text(host_app::view::AppState::from_snapshot(loop.last_snapshot));
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  // The length from the last turn; all turns convert the same snapshot, so it puts the time in
  // relation to the size of the text.
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_AppStateText)->Unit(benchmark::kMicrosecond);

}  // namespace
