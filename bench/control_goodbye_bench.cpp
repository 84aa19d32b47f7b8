// One turn of the control loop that ends a streaming session by the user
// (Disconnect handled, the timers run, the snapshot published), once with a
// device that reads and once with one that stopped reading, its send buffer
// full, on real loopback TCP with the link's 2 s write time-out (goal: the
// stalled turn within 2x of the reading one).
#include <benchmark/benchmark.h>

#include <optional>

#include "host_app/control.hpp"
#include "host_app/testing/control_kit.hpp"
#include "host_app/testing/files.hpp"

namespace {

namespace message = host_app::app::message;

void BM_DisconnectTurn(benchmark::State& state) {
  const bool stalled = state.range(0) != 0;
  host_app::testing::ControlKit kit;
  kit.handle(message::EngineState{host_app::app::engine::Ready{}});
  const auto key = host_app::testing::device_key(1);
  auto& control = kit.control();
  for (auto _ : state) {
    state.PauseTiming();
    auto device = host_app::testing::tcp_device(stalled);
    if (!device) {
      state.SkipWithError("no loopback connection");
      break;
    }
    auto played = kit.session_of(key, "Tablet");
    played.handle.control = device->control;
    kit.handle(message::SessionStarting{played.handle, host_core::server::Peer::named("usbmux SERIAL0"),
                                        host_core::server::Origin::Usb});
    kit.handle(message::SessionStreaming{key, played.handle.session, host_app::session::StreamInfo{60'000, 2732, 2048}});
    state.ResumeTiming();

    control.handle_message(message::Disconnect{});
    control.tick();

    state.PauseTiming();
    device.reset();  // a stalled Goodbye fails now
    control.finish_goodbyes();
    kit.handle(message::SessionEnded{std::nullopt, key, played.handle.session, false});
    kit.clear_updates();
    state.ResumeTiming();
  }
  state.SetLabel(stalled ? "device not reading" : "device reading");
}
BENCHMARK(BM_DisconnectTurn)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
