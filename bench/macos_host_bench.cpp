// The macOS session host end to end on the stand-in: the core's server on
// loopback serving 1 and 4 devices at once, each from a virtual display of
// its 1920 x 1080 @ 60 panel, captured, encoded by the platform's encoder and
// sent sealed; the devices pair, receive and send receiver reports.
//
// Each run streams for three seconds and reports the sustained frame rate the
// slowest device received (fps) and, the worst session's, the host latency
// from capture to the last datagram sent (p50/p95/p99) with the encoding
// alone shown apart (encode_p50/p95/p99), from the session reports.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host_core/server.hpp"
#include "host_core/testing/code_box.hpp"
#include "host_core/testing/device_session.hpp"
#include "host_core/testing/platform.hpp"
#include "macos_host/apple/serve.hpp"
#include "macos_host/lines.hpp"
#include "macos_host/report.hpp"
#include "macsim/control.hpp"
#include "macsim/testing/main_thread.hpp"

namespace {

using namespace std::chrono_literals;
using host_core::testing::DeviceSession;
using transport::net::IpAddr;
using transport::net::SocketAddr;
using Json = nlohmann::ordered_json;

constexpr auto kStreamFor = 3s;

protocol::control::Hello full_hd_hello() {
  protocol::control::Hello hello;
  hello.display_width = 1920;
  hello.display_height = 1080;
  hello.refresh_millihertz = 60000;
  hello.decoders = *protocol::CodecSet::of({protocol::Codec::H264});
  hello.wants_pointer = true;
  return hello;
}

void BM_MacHostStreamsToDevices(benchmark::State& state) {
  const auto devices = static_cast<std::size_t>(state.range(0));
  const auto metrics = std::filesystem::temp_directory_path() / fmt::format("macos-host-bench-{}", ::getpid());
  macos_host::lines::ScopedSink quiet([](std::string_view) {});
  for (auto _ : state) {
    std::filesystem::remove_all(metrics);
    macsim::control().reset();
    macsim::testing::MainThread main;
    host_core::testing::CodeBox codes;
    auto security = host_core::testing::open_host_security(
        {"bench mac", 1}, std::make_shared<host_core::testing::KeychainItem>(), base::discard_log());
    if (!security.ok()) return state.SkipWithError(security.error().c_str());
    codes.watch(**security);
    auto parsed = macos_host::cli::Cli::parse_args({"macos-host", "serve", "--metrics-dir", metrics.string(),
                                                    "--monitor", "virtual", "--codec", "h264", "--max-devices", "4"});
    if (!parsed.ok()) return state.SkipWithError(parsed.error().message.c_str());
    auto sessions = macos_host::apple::serve::open_sessions(
        std::get<macos_host::cli::ServeArgs>(parsed->command), transport::clock::MonotonicClock(),
        host_core::input::InputPolicy::create(host_core::input::InputMode::On));
    if (!sessions.ok()) return state.SkipWithError(sessions.error().text().c_str());
    host_core::server::ServerConfig config;
    config.network_addr = SocketAddr{IpAddr::v4(127, 0, 0, 1), 0};
    auto server = host_core::server::Server::bind(config, *security);
    if (!server.ok()) return state.SkipWithError(server.error().text().c_str());
    std::atomic<bool> stop{false};
    std::thread serving([&] { (void)server->run_concurrent(**sessions, devices, stop, base::discard_log()); });
    const SocketAddr address = server->network_listener()->local_addr();

    std::vector<DeviceSession> clients;
    for (std::size_t i = 0; i < devices; ++i) {
      auto session = host_core::testing::pair_with_code(
          [&] { return host_core::testing::dial_network(address); }, transport::secure::keys::Identity::generate(),
          100 + i, fmt::format("Bench {}", i + 1), codes, full_hd_hello(), 5s);
      if (!session.ok()) break;
      clients.push_back(std::move(session).value());
    }
    if (clients.size() != devices) {
      stop = true;
      serving.join();
      return state.SkipWithError("a device could not start its session");
    }

    std::vector<double> fps(devices);
    std::vector<std::thread> pumps;
    for (std::size_t i = 0; i < devices; ++i) {
      pumps.emplace_back([&, i] {
        DeviceSession& s = clients[i];
        // The first second warms the encoder and the rate control up.
        s.pump_until([] { return false; }, 1000ms);
        const std::size_t at_start = s.video().frames().size();
        const auto from = std::chrono::steady_clock::now();
        s.pump_until([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(kStreamFor));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        fps[i] = static_cast<double>(s.video().frames().size() - at_start) / seconds;
      });
    }
    for (auto& t : pumps) t.join();

    for (auto& s : clients) (void)s.send(protocol::control::Goodbye{protocol::control::GoodbyeReason::Stopped});
    Json worst = Json::object();
    for (auto& s : clients) {
      const auto path = metrics / macos_host::report::file_name(s.accept().session_id);
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      const Json report = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
      if (report.is_discarded()) continue;
      for (const char* figure : {"host_latency", "encode_latency"}) {
        const Json& summary = report["pipeline"][figure];
        if (!summary.is_object()) continue;
        for (const char* key : {"p50_us", "p95_us", "p99_us"}) {
          const std::string name = fmt::format("{}_{}", figure, key);
          worst[name] = std::max(worst.value(name, std::uint64_t{0}), summary[key].get<std::uint64_t>());
        }
      }
    }
    clients.clear();
    stop = true;
    serving.join();
    sessions->reset();

    state.counters["fps"] = *std::min_element(fps.begin(), fps.end());
    for (const auto& [name, value] : worst.items()) state.counters[name] = value.get<double>();
  }
  std::filesystem::remove_all(metrics);
}
BENCHMARK(BM_MacHostStreamsToDevices)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
