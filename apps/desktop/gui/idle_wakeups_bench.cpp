// How often the idle program wakes: the program started with --background
// from a fresh HOME, its engine up and its page ready, nothing happening;
// over 5 s, the sum of "voluntary_ctxt_switches" over its threads (goal:
// under 5 a second), and beside it that of the web view's own processes.
// The threads that woke are written to standard error with their counts.
//
// It runs itself again in a network of its own (the engine listens on the
// host's ports) and, without a display, under the headless session script.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/gui/testing/session.hpp"
#include "desktop/testing/temp_folder.hpp"
#include "desktop/testing/wakeups.hpp"

namespace {

namespace fs = std::filesystem;
using desktop::gui::testing::Child;
using desktop::testing::TempFolder;
using desktop::testing::Wakeups;

constexpr std::chrono::seconds kMeasured{5};
// What the start sets going (the first device search, the page's first
// paint) is over well before this.
constexpr std::chrono::seconds kSettle{5};

bool holds(const fs::path& file, const std::string& text) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// The processes whose parent is `pid` (the web view's).
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == pid)
      out.push_back(std::stoi(name));
  }
  return out;
}

Wakeups of_children(pid_t pid) {
  Wakeups all;
  for (pid_t child : children_of(pid)) {
    const auto w = desktop::testing::wakeups(child);
    all.total += w.total;
    for (const auto& [name, n] : w.by_thread) all.by_thread[name] += n;
  }
  return all;
}

void report(const char* what, const Wakeups& woken) {
  std::fprintf(stderr, "%s: %llu wake-ups in %llds\n", what, static_cast<unsigned long long>(woken.total),
               static_cast<long long>(kMeasured.count()));
  for (const auto& [name, n] : woken.by_thread)
    std::fprintf(stderr, "  %-20s %llu\n", name.c_str(), static_cast<unsigned long long>(n));
}

void BM_IdleWakeups(benchmark::State& state) {
  for (auto _ : state) {
    TempFolder home("idle");
    const fs::path logs = home.path() / "Library/Logs/Sidewell";
    Child child({SIDEWELL_PROGRAM, "--background"}, {{"HOME", home.path().string()}});
    const auto deadline = std::chrono::steady_clock::now() + desktop::gui::testing::kDeadline;
    const auto ready = [&] {
      return holds(logs / "sidewell.log", "app: engine up in ") &&
             (holds(logs / "sidewell.log", " notification(s) held for it)") ||
              holds(logs / "desktop-shell.log", " notification(s) held for it)"));
    };
    while (!ready() && std::chrono::steady_clock::now() < deadline && !child.wait(std::chrono::milliseconds(20))) {
    }
    if (!ready()) {
      state.SkipWithError("the program did not get its engine up and its page ready");
      break;
    }
    std::this_thread::sleep_for(kSettle);
    const auto before = desktop::testing::wakeups(child.pid());
    const auto before_web = of_children(child.pid());
    std::this_thread::sleep_for(kMeasured);
    const auto woken = desktop::testing::wakeups_between(before, desktop::testing::wakeups(child.pid()));
    const auto woken_web = desktop::testing::wakeups_between(before_web, of_children(child.pid()));
    state.SetIterationTime(static_cast<double>(kMeasured.count()));
    const double seconds = static_cast<double>(kMeasured.count());
    state.counters["program_wakeups_per_s"] = static_cast<double>(woken.total) / seconds;
    state.counters["web_view_wakeups_per_s"] = static_cast<double>(woken_web.total) / seconds;
    report("the program", woken);
    report("the web view's processes", woken_web);
    child.signal(SIGTERM);
    if (child.wait() != 0) {
      state.SkipWithError("the program did not end with 0");
      break;
    }
  }
}
BENCHMARK(BM_IdleWakeups)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  desktop::gui::testing::rerun_in_private_session(argc, argv, SIDEWELL_PRIVATE_NETWORK);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
