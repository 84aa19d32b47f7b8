#pragma once
// Shares the system pointer between input sources: a source that used it
// keeps it for `hold` after its last use, unless it lets go first. The
// platform keeps one arbiter for the process behind a mutex.

#include <chrono>
#include <cstdint>
#include <optional>

namespace host_core::input::arbiter {

class PointerArbiter {
 public:
  using Clock = std::chrono::steady_clock;
  enum Phase : std::uint8_t { kBegin = 0, kContinue = 1, kRelease = 2 };

  explicit PointerArbiter(Clock::duration hold) : hold_(hold) {}

  // Whether `source` may move the pointer now.
  bool allow(std::uintptr_t source, std::uint8_t phase, Clock::time_point now);
  // Frees the pointer when `source` holds it (a source that goes away).
  void let_go(std::uintptr_t source);

 private:
  std::uintptr_t owner_ = 0;
  std::optional<Clock::time_point> since_;  // none: free
  Clock::duration hold_;
};

}  // namespace host_core::input::arbiter
