#include "macos_host/lines.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "macos_host/testing/captured_lines.hpp"

namespace macos_host::lines {
namespace {

constexpr int kThreads = 4;
constexpr int kLinesEach = 200;

std::string line_of(int thread, int i) { return fmt::format("session {}: line {} of a writer", thread, i); }

void write_from_threads() {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLinesEach; ++i) writef("session {}: line {} of a writer", t, i);
    });
  }
  for (auto& th : threads) th.join();
}

void expect_every_line_whole(const std::vector<std::string>& got) {
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kLinesEach));
  // Each writer's lines arrive whole and in its own order.
  std::vector<int> next(kThreads, 0);
  for (const auto& line : got) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "session %d: line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(line, line_of(t, next[t]));
    next[t] = i + 1;
  }
}

TEST(Lines, ACaptureTakesEveryLineWholeAndGivesTheSinkBack) {
  std::vector<std::string> outer;
  ScopedSink outer_scope([&outer](std::string_view line) { outer.emplace_back(line); });
  {
    testing::CapturedLines captured;
    write_from_threads();
    expect_every_line_whole(captured.lines());
    EXPECT_TRUE(captured.wait_for_line(line_of(kThreads - 1, kLinesEach - 1)));
    EXPECT_FALSE(captured.wait_for_line("never written", std::chrono::milliseconds(1)));
  }
  write("host: after the capture");
  EXPECT_EQ(outer, std::vector<std::string>{"host: after the capture"});
}

TEST(Lines, StandardErrorGetsOneWholeLinePerWrite) {
  const auto path = std::filesystem::path(::testing::TempDir()) / fmt::format("lines-{}.txt", ::getpid());
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  ASSERT_GE(file, 0);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(file, STDERR_FILENO);
  write_from_threads();
  write("");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);

  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  std::filesystem::remove(path);
  std::vector<std::string> got;
  std::string line;
  while (std::getline(all, line)) got.push_back(line);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "");  // an empty line is still a line
  got.pop_back();
  expect_every_line_whole(got);
  EXPECT_THAT(all.str(), ::testing::EndsWith("\n\n"));
}

}  // namespace
}  // namespace macos_host::lines
