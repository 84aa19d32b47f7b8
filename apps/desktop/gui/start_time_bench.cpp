// How long the program takes to start: the page's "ui: page ready {} ms
// after start", measured by the program itself from its first instruction
// to the page's report that its frame is painted, over five starts with the
// window shown and five with --background (goal: at most 1.5 s each under
// Xvfb), each from a fresh HOME, as a first start is. Where an engine runs,
// "app: engine up in {} ms" is reported beside it. Each start's figures are
// also written to standard error.
//
// It runs itself again in a network of its own (the engine listens on the
// host's ports) and, without a display, under the headless session script.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/gui/testing/session.hpp"
#include "desktop/testing/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using desktop::gui::testing::Child;
using desktop::testing::TempFolder;

// The desktop's lines go to the engine's log while an engine runs, to the
// desktop's own before and without one.
struct Logs {
  fs::path engine, desktop;
};

// The number after `marker` on the first line of either log that holds it.
std::optional<long> figure(const Logs& logs, const std::string& marker) {
  for (const auto& log : {logs.engine, logs.desktop}) {
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      const auto at = line.find(marker);
      if (at == std::string::npos) continue;
      return std::strtol(line.c_str() + at + marker.size(), nullptr, 10);
    }
  }
  return std::nullopt;
}

// Waits for the figure; none when the program ends or the deadline passes.
std::optional<long> wait_for_figure(Child& child, const Logs& log, const std::string& marker) {
  const auto deadline = std::chrono::steady_clock::now() + desktop::gui::testing::kDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto found = figure(log, marker)) return found;
    if (child.wait(std::chrono::milliseconds(5))) return std::nullopt;
  }
  return std::nullopt;
}

void start(benchmark::State& state, bool background) {
  double engine_total = 0;
  int engine_runs = 0;
  int run = 0;
  for (auto _ : state) {
    TempFolder home("start");
    const fs::path folder = home.path() / "Library/Logs/Sidewell";
    const Logs log{folder / "sidewell.log", folder / "desktop-shell.log"};
    const std::map<std::string, std::optional<std::string>> env{{"HOME", home.path().string()}};
    std::vector<std::string> argv{SIDEWELL_PROGRAM};
    if (background) argv.push_back("--background");
    Child child(argv, env);
    const auto ready = wait_for_figure(child, log, "ui: page ready ");
    if (!ready) {
      state.SkipWithError("the page did not report ready");
      break;
    }
    // The engine's start runs beside the page's: it reports that it is up
    // or that it did not start.
    std::optional<long> engine;
    const auto deadline = std::chrono::steady_clock::now() + desktop::gui::testing::kDeadline;
    while (std::chrono::steady_clock::now() < deadline && !(engine = figure(log, "app: engine up in ")) &&
           !figure(log, "app: the engine did not start") && !child.wait(std::chrono::milliseconds(5))) {
    }
    state.SetIterationTime(static_cast<double>(*ready) / 1000.0);
    ++run;
    if (engine) {
      engine_total += static_cast<double>(*engine);
      ++engine_runs;
      std::fprintf(stderr, "start %d%s: page ready %ld ms, engine up in %ld ms\n", run,
                   background ? " (--background)" : "", *ready, *engine);
    } else {
      std::fprintf(stderr, "start %d%s: page ready %ld ms, no engine (%s)\n", run, background ? " (--background)" : "",
                   *ready, figure(log, "app: the engine did not start") ? "it did not start" : "it did not report");
    }
    Child quit({SIDEWELL_PROGRAM, "--quit"}, env);
    quit.wait();
    if (child.wait() != 0) {
      state.SkipWithError("the program did not end with 0");
      break;
    }
  }
  if (engine_runs > 0) state.counters["engine_up_ms"] = engine_total / engine_runs;
}

void BM_StartShown(benchmark::State& state) { start(state, false); }
void BM_StartInTheBackground(benchmark::State& state) { start(state, true); }
BENCHMARK(BM_StartShown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StartInTheBackground)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  desktop::gui::testing::rerun_in_private_session(argc, argv, SIDEWELL_PRIVATE_NETWORK);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
