#pragma once
// A log sink for tests that keeps its lines and lets a test wait for the one
// the code reports, never for a guessed time. The sink holds a share of the
// storage, so a thread that logs after the test's object is gone (a detached
// worker) writes into storage that still exists.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace desktop::testing {

class LogLines {
 public:
  LogLines();

  // A sink writing here; any thread may use it.
  base::LogSink sink() const;
  // Every line so far, in the order written.
  std::vector<std::string> lines() const;
  // Waits (bounded) until `line` has been written; whether it was.
  bool wait_for(std::string_view line, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace desktop::testing
