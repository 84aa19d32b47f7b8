#pragma once
// Runs a program of the test tree to its end and keeps what it wrote, for
// tests of what a process does as it dies.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace desktop::testing {

struct ChildEnd {
  bool finished = false;  // false: still running at the time-out, then killed
  std::optional<int> exit_code;
  std::optional<int> signal;  // the signal that ended it
  std::string out;            // its standard output
  std::string err;            // its standard error
};

// Runs `argv` (argv[0] a path) with this process's environment, each of
// `env` ("NAME=VALUE") set over it, and its input on /dev/null; reads its
// output until it ends, for at most `timeout`.
ChildEnd run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace desktop::testing
