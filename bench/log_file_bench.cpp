// The shared log's cost per line, against a bare append of the same bytes to
// a file of the same limit, from 1 and 4 threads. The goal: within twice the
// bare append.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "host_app/files.hpp"
#include "host_app/testing/files.hpp"

namespace {

using host_app::files::kAppLog;
using host_app::files::LogFile;

constexpr std::string_view kText = "session 12: 1920x1080 h264 at 60.0 fps, 8000 kbit/s, 0.4% resent";

host_app::testing::TempFolder& folder() {
  static host_app::testing::TempFolder temp;
  return temp;
}

void BM_LogFileWriteLine(benchmark::State& state) {
  static const std::shared_ptr<LogFile> log = [] {
    auto opened = LogFile::open(folder() / "log");
    return opened.ok() ? *opened : nullptr;
  }();
  if (!log) {
    state.SkipWithError("cannot open the log");
    return;
  }
  for (auto _ : state) log->write_line(kText);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kText.size() + 22));
}
BENCHMARK(BM_LogFileWriteLine)->Threads(1)->Threads(4)->UseRealTime();

// The same bytes a line takes (stamp, space, text, line feed), appended with
// one write each and cut back to nothing at the same limit.
void BM_BareAppend(benchmark::State& state) {
  static const int fd = ::open((folder() / "bare.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  static std::atomic<std::uint64_t> written{0};
  if (fd < 0) {
    state.SkipWithError("cannot open the file");
    return;
  }
  const std::string line = host_app::files::utc_timestamp(1'700'000'000) + " " + std::string(kText) + "\n";
  for (auto _ : state) {
    if (written.fetch_add(line.size()) + line.size() > kAppLog.max_bytes) {
      written = 0;
      benchmark::DoNotOptimize(::ftruncate(fd, 0));
    }
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_BareAppend)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
