// A whole host on loopback serving 1, 2 and 4 devices at once: the server,
// the test platform at 1920 x 1080 and 60 fps with 40 KB access units, and
// devices that pair, receive the sealed UDP video and send receiver reports.
//
// Each run streams for three seconds and reports, per session: the sustained
// frame rate the devices received (fps), the host latency from capture to the
// last datagram sent (the worst session's p50/p95/p99, from the session
// reports; rendering the pattern happens before capture and is not in it),
// and the host's CPU per session in percent of one core (the devices' own
// threads taken out).

#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host_core/server.hpp"
#include "host_core/testing/device_session.hpp"
#include "host_core/testing/platform.hpp"
#include "host_core/testing/test_host.hpp"

namespace {

using namespace std::chrono_literals;
using host_core::testing::DeviceSession;
using transport::net::IpAddr;
using transport::net::SocketAddr;
using Json = nlohmann::ordered_json;

constexpr std::size_t kFrameBytes = 40 * 1024;
constexpr auto kStreamFor = 3s;

double cpu_seconds(clockid_t which) {
  timespec ts{};
  clock_gettime(which, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

protocol::control::Hello full_hd_hello() {
  protocol::control::Hello hello;
  hello.display_width = 1920;
  hello.display_height = 1080;
  hello.refresh_millihertz = 60000;
  hello.decoders = *protocol::CodecSet::of({protocol::Codec::H264});
  hello.wants_pointer = true;
  return hello;
}

void BM_HostStreamsToDevices(benchmark::State& state) {
  const auto devices = static_cast<std::size_t>(state.range(0));
  const auto metrics = std::filesystem::temp_directory_path() / fmt::format("host-e2e-bench-{}", ::getpid());
  for (auto _ : state) {
    std::filesystem::remove_all(metrics);
    host_core::testing::CodeBox codes;
    auto security = host_core::testing::open_host_security({"bench host", 1},
                                                           std::make_shared<host_core::testing::KeychainItem>(),
                                                           base::discard_log());
    if (!security.ok()) return state.SkipWithError(security.error().c_str());
    codes.watch(**security);
    host_core::server::ServerConfig config;
    config.network_addr = SocketAddr{IpAddr::v4(127, 0, 0, 1), 0};
    auto server = host_core::server::Server::bind(config, *security);
    if (!server.ok()) return state.SkipWithError(server.error().text().c_str());
    host_core::testing::TestHostConfig host_config;
    host_config.places = devices;
    host_config.metrics_dir = metrics;
    host_config.frame_bytes = kFrameBytes;
    host_core::testing::TestHost host(std::move(host_config));
    std::atomic<bool> stop{false};
    std::thread serving([&] {
      (void)(devices > 1 ? server->run_concurrent(host, devices, stop, base::discard_log())
                         : server->run(host, stop, base::discard_log()));
    });
    const SocketAddr address = server->network_listener()->local_addr();

    // Pair every device first, one after the other, with the code shown.
    std::vector<DeviceSession> sessions;
    for (std::size_t i = 0; i < devices; ++i) {
      auto session = host_core::testing::pair_with_code(
          [&] { return host_core::testing::dial_network(address); }, transport::secure::keys::Identity::generate(),
          100 + i, fmt::format("Bench {}", i + 1), codes, full_hd_hello(), 5s);
      if (!session.ok()) break;
      sessions.push_back(std::move(session).value());
    }
    if (sessions.size() != devices) {
      stop = true;
      serving.join();
      return state.SkipWithError("a device could not start its session");
    }

    std::vector<double> fps(devices), device_cpu(devices);
    std::vector<std::thread> pumps;
    const double process_before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < devices; ++i) {
      pumps.emplace_back([&, i] {
        const double before = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        DeviceSession& s = sessions[i];
        const std::size_t at_start = s.video().frames().size();
        const auto from = std::chrono::steady_clock::now();
        s.pump_until([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(kStreamFor));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        fps[i] = static_cast<double>(s.video().frames().size() - at_start) / seconds;
        device_cpu[i] = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - before;
      });
    }
    for (auto& t : pumps) t.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double process_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_before;
    double devices_cpu = 0;
    for (double c : device_cpu) devices_cpu += c;

    for (auto& s : sessions) (void)s.send(protocol::control::Goodbye{protocol::control::GoodbyeReason::Stopped});
    Json worst = {{"p50_us", 0}, {"p95_us", 0}, {"p99_us", 0}};
    for (auto& s : sessions) {
      const auto path = metrics / host_core::testing::report_file_name(s.accept().session_id);
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      const Json report = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
      if (report.is_discarded() || !report["pipeline"]["host_latency"].is_object()) continue;
      for (const char* key : {"p50_us", "p95_us", "p99_us"}) {
        worst[key] = std::max(worst[key].get<std::uint64_t>(), report["pipeline"]["host_latency"][key].get<std::uint64_t>());
      }
    }
    sessions.clear();
    stop = true;
    serving.join();

    state.counters["fps"] = *std::min_element(fps.begin(), fps.end());
    state.counters["latency_p50_us"] = worst["p50_us"].get<double>();
    state.counters["latency_p95_us"] = worst["p95_us"].get<double>();
    state.counters["latency_p99_us"] = worst["p99_us"].get<double>();
    state.counters["cpu_per_session_pct"] = 100.0 * (process_cpu - devices_cpu) / wall / static_cast<double>(devices);
  }
  std::filesystem::remove_all(metrics);
}
BENCHMARK(BM_HostStreamsToDevices)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
