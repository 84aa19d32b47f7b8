// A state on its way to the page, published off the main thread as the
// engine's control loop does: what publish_state costs its caller (goal: at
// most 50 us), what the whole engine-event handler costs (usage analytics,
// both forms of the state; no goal), and how long until the page's handler
// has it (goal: p99 at most 16 ms), measured to the page's report back over
// the bridge, so an upper bound.
//
// It needs a display: without one it runs itself again under the headless
// session script.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/gui/application.hpp"
#include "desktop/gui/testing/session.hpp"
#include "desktop/testing/recording_engine.hpp"
#include "desktop/testing/temp_folder.hpp"
#include "host_app/app_state.hpp"

namespace {

using namespace desktop;
using host_app::view::AppState;
using Clock = std::chrono::steady_clock;

gui::Application* g_application = nullptr;
gui::testing::RecordingDispatcher* g_page = nullptr;
std::size_t g_seen = 0;  // the page's reports so far, on the benchmark thread

// Eight devices nearby, each paired, one streaming.
AppState eight_devices() {
  AppState state = AppState::start_failure("Studio Mac", "x");
  state.engine.state = "ready";
  state.engine.problem.reset();
  state.engine.line = "Ready";
  state.max_devices = 4;
  for (int n = 1; n <= 8; ++n) {
    const std::string id = std::string(63, '0') + std::to_string(n);
    host_app::view::DeviceView device;
    device.id = "connect:net:00000000000000" + std::to_string(10 + n);
    device.name = "Tablet " + std::to_string(n);
    device.model = "Model " + std::to_string(n);
    device.link = "wifi";
    device.link_name = "Wi-Fi";
    device.detail = "Ready to connect";
    device.battery_percent = static_cast<std::uint8_t>(40 + n);
    device.panel_width = 2732;
    device.panel_height = 2048;
    device.can_connect = true;
    device.display_name = device.name;
    device.paired_id = "forget:" + id;
    device.action = "connect";
    device.connections.push_back({"wifi", "Wi-Fi", device.id, "connect", true, std::nullopt, false});
    state.devices.push_back(device);
    host_app::view::PairedView paired;
    paired.id = "forget:" + id;
    paired.name = device.name;
    paired.fingerprint = "AB12 CD34 EF56 7890";
    paired.paired_at_unix = 1'790'000'000;
    paired.orientation = "ask";
    paired.display_name = device.name;
    paired.model = device.model;
    paired.video = "auto";
    paired.frame_rate = "auto";
    state.paired.push_back(paired);
  }
  state.session.state = "streaming";
  state.session.device = "Tablet 1";
  state.session.link = "wifi";
  state.session.line = "Streaming to Tablet 1";
  state.session.stream = host_app::view::StreamView{"HEVC", 2732, 2048, 60.0};
  state.session.live = host_app::view::LiveView{59.9, 12.5, 8.25};
  return state;
}

// Waits (untimed) until the page reported every state sent so far.
bool settle(benchmark::State& state, std::size_t sent) {
  g_seen += sent;
  if (g_page->wait_for("seen", g_seen)) return true;
  state.SkipWithError("the page did not report every state");
  return false;
}

void BM_PublishStateText(benchmark::State& state) {
  const std::string text = host_app::view::json_text(eight_devices());
  std::size_t sent = 0;
  for (auto _ : state) {
    g_application->app()->publish_state(text);
    ++sent;
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  settle(state, sent);
}
BENCHMARK(BM_PublishStateText)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// The engine's whole hand-over: usage analytics, the page gate, both forms.
void BM_EngineStateEvent(benchmark::State& state) {
  const AppState built = eight_devices();
  std::size_t sent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto boxed = std::make_unique<AppState>(built);
    state.ResumeTiming();
    g_application->app()->on_engine_event(engine::StateEvent{std::move(boxed)});
    ++sent;
  }
  settle(state, sent);
}
BENCHMARK(BM_EngineStateEvent)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// One state at a time, each timed until the page reported it.
void BM_DeliveryToThePage(benchmark::State& state) {
  const std::string text = host_app::view::json_text(eight_devices());
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    g_application->app()->publish_state(text);
    if (!settle(state, 1)) return;
    const std::chrono::duration<double> took = Clock::now() - start;
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1000.0);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_DeliveryToThePage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(500);

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("SIDEWELL_BENCH_SESSION") == nullptr) {
    ::setenv("SIDEWELL_BENCH_SESSION", "1", 1);
    std::vector<char*> again{const_cast<char*>(SIDEWELL_GUI_SESSION)};
    for (int i = 0; i < argc; ++i) again.push_back(argv[i]);
    again.push_back(nullptr);
    ::execv(SIDEWELL_GUI_SESSION, again.data());
    std::perror("publish_state_bench: cannot start the headless session");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  testing::TempFolder home("bench");
  auto engine = std::make_shared<testing::RecordingEngine::Shared>();
  auto made = std::make_shared<gui::testing::RecordingDispatcher*>(nullptr);
  gui::Options options;
  options.page = gui::testing::test_page();
  options.dispatcher = gui::testing::RecordingDispatcher::factory(made);
  options.argv = {"publish_state_bench"};
  options.wiring.env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return home.path().string();
    return std::nullopt;
  };
  options.wiring.start_engine = [&](engine::EventSink) -> base::Result<std::unique_ptr<engine::Engine>, engine::StartError> {
    return std::unique_ptr<engine::Engine>(std::make_unique<testing::RecordingEngine>(engine));
  };
  app::Startup startup;
  startup.started = Clock::now();
  startup.launch.background = true;

  auto context = gui::build_context();
  if (!context.ok()) return 1;
  int status = 0;
  std::thread driver;
  options.on_started = [&](gui::Application& a) {
    driver = std::thread([&] {
      g_application = &a;
      g_page = *made;
      if (g_page == nullptr || !g_page->wait_for("loaded", 1)) {
        std::fputs("publish_state_bench: the test page did not load\n", stderr);
        status = 1;
      } else {
        g_seen = g_page->calls("seen").size();
        benchmark::RunSpecifiedBenchmarks();
      }
      gui::testing::on_main(*a.framework(), [&] { a.app()->quit(); });
    });
  };
  gui::Application application(std::move(context).value(), startup, options);
  const auto code = application.run();
  if (driver.joinable()) driver.join();
  if (application.app() != nullptr) application.app()->wait_engine_start(gui::testing::kDeadline);
  benchmark::Shutdown();
  return code.ok() && *code == 0 ? status : 1;
}
