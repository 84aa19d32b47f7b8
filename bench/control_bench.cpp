// One turn of the control loop while two devices stream: a live-numbers
// report handled, the timers run and the changed snapshot published, with
// 32 device entries and 16 paired devices (goal: under 300 us).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "host_app/control.hpp"
#include "host_app/testing/control_kit.hpp"
#include "host_app/testing/files.hpp"

namespace {

using host_app::app::Message;
namespace message = host_app::app::message;

void BM_ControlTurnWithTwoSessions(benchmark::State& state) {
  host_app::testing::ControlKit kit;
  // Set before any session starts, so that two may stream side by side.
  kit.handle(message::MaxDevices{2});
  kit.handle(message::EngineState{host_app::app::engine::Ready{}});

  for (std::uint8_t i = 0; i < 16; ++i) {
    // Keys count from 1 and names from 0: key 1 is "Tablet 0", the pairing used again for the
    // first session below.
    kit.pair(host_app::testing::device_key(static_cast<std::uint8_t>(i + 1)), "Tablet " + std::to_string(i));
  }
  std::vector<transport::device_discovery::DiscoveredDevice> seen;
  // 24 network devices here and 8 cables below make the 32 entries.
  for (std::uint64_t id = 1; id <= 24; ++id) {
    transport::device_discovery::DiscoveredDevice device;
    device.device_id = id;
    device.device_name = "Phone " + std::to_string(id);
    device.device_model = "Model " + std::to_string(id % 5);
    device.address = transport::net::IpAddr::v4(127, 0, 0, static_cast<std::uint8_t>(id));
    seen.push_back(device);
  }
  kit.handle(message::NetworkDeviceSeen{seen});
  std::vector<host_app::devices::UsbListing> cables;
  for (int i = 0; i < 8; ++i) {
    const std::string serial = "SERIAL" + std::to_string(i);
    cables.push_back({usb_host::watch::DeviceStatus::ready(), "usbmux:" + serial, "iPad " + std::to_string(i),
                      "usbmux " + serial, serial, std::nullopt});
  }
  kit.handle(message::UsbmuxDevices{cables});

  const auto first = kit.session_of(host_app::testing::device_key(1), "Tablet 0");
  const auto second = kit.session_of(host_app::testing::device_key(2), "Tablet 1");
  // Both sessions take the same two steps, starting and then streaming; the second is the one
  // whose numbers are reported in the loop.
  for (const auto* played : {&first, &second}) {
    kit.handle(message::SessionStarting{played->handle, host_core::server::Peer::named("usbmux SERIAL0"),
                                        host_core::server::Origin::Usb});
    kit.handle(message::SessionStreaming{played->handle.key, played->handle.session,
                                         host_app::session::StreamInfo{60'000, 2732, 2048}});
  }
  // Without this check the loop could time a single session unnoticed. After SkipWithError the
  // timed loop runs no turn.
  if (kit.control().others().size() != 1) state.SkipWithError("the first session is not beside the second");

  auto& control = kit.control();
  // Drives the first live number: 59.0, 59.1 and so on to 59.9, then 59.0 again, so two turns in a
  // row always differ.
  std::uint64_t turn = 0;
  for (auto _ : state) {
    // New numbers every turn, so every publish hands a snapshot on.
    control.handle_message(message::SessionLive{
        host_app::session::LiveNumbers{59.0 + static_cast<double>(turn % 10) / 10, 20, 4}, second.handle.key,
        second.handle.session});
    control.tick();
    // Cleared once in 1024 turns, so the updates do not pile up over a long run and the cost of
    // clearing is spread thin.
    if (++turn % 1024 == 0) kit.clear_updates();
  }
}
BENCHMARK(BM_ControlTurnWithTwoSessions)->Unit(benchmark::kMicrosecond);

}  // namespace
