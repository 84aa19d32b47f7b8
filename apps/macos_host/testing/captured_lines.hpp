#pragma once
// Catches the platform layer's standard-error lines for a test: installed on
// construction, the earlier sink back on destruction. Tests wait for a line
// the code reports, never for a guessed time. A thread still writing when
// the capture ends writes into storage that outlives it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "macos_host/lines.hpp"

namespace macos_host::testing {

class CapturedLines {
 public:
  CapturedLines();
  ~CapturedLines();
  CapturedLines(const CapturedLines&) = delete;
  CapturedLines& operator=(const CapturedLines&) = delete;

  // Every line so far, in the order written.
  std::vector<std::string> lines() const;
  // Waits (bounded) until some line satisfies `match`; whether one did.
  bool wait_for(const std::function<bool(std::string_view)>& match,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits (bounded) for a line equal to `line`.
  bool wait_for_line(std::string_view line, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  lines::ScopedSink scope_;  // after shared_: installed once it exists
};

}  // namespace macos_host::testing
