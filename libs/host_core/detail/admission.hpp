#pragma once
// Bounds on the connections a serving mode holds before they have a place:
// the handshake gate, and the throttle of the lines written for each of them.
// A stranger can open connections faster than a handshake can time out; the
// gate keeps what they cost to a fixed number of threads, and the throttle
// keeps what they write to a few lines a minute, while a paired device from
// another address still finds room.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/result.hpp"

namespace host_core::server::detail {

// The connections a serving mode holds that have no place yet (in their
// handshake, turning an authenticated device away, pausing after a failure):
// at most `total` at once and at most `per_source` from one source, the
// address without its port or a cable stream's name. Safe from any thread.
class HandshakeGate {
  struct State;

 public:
  // One connection's place in the gate, given back when it is dropped.
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept : state_(std::move(other.state_)), source_(std::move(other.source_)) {}
    Share& operator=(Share&& other) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { release(); }
    void release();
    bool held() const { return state_ != nullptr; }

   private:
    friend class HandshakeGate;
    Share(std::shared_ptr<State> state, std::string source) : state_(std::move(state)), source_(std::move(source)) {}
    std::shared_ptr<State> state_;
    std::string source_;
  };

  // Why a connection found no room.
  struct Full {
    bool per_source = false;  // its source holds its share already; else the gate is full
    std::size_t limit = 0;    // the bound it met
  };

  HandshakeGate(std::size_t total, std::size_t per_source);
  // Shares are safe to drop after the gate: they keep what they count.
  HandshakeGate(const HandshakeGate&) = delete;
  HandshakeGate& operator=(const HandshakeGate&) = delete;

  base::Result<Share, Full> try_enter(const std::string& source);
  std::size_t held() const;

 private:
  struct State {
    std::mutex lock;
    std::size_t total = 0;                         // guarded by lock
    std::map<std::string, std::size_t> by_source;  // guarded by lock; no zero counts
    std::size_t total_limit = 0;
    std::size_t source_limit = 0;
  };
  std::shared_ptr<State> state_;
};

// The lines written for a connection before it is authenticated, one kind
// for each wording.
enum class LineKind {
  Connected,             // "session: {} connected ({})"
  ConnectedWhileBusy,    // "host: {} connected ({}) while a session runs: ..."
  NotLetIn,              // "session: {} not let in: {}", or the link did not open
  NotLetInWhileBusy,     // "host: {} not let in: {}", or the link did not open
  TurnedAway,            // "host: {} turned away ({}): a session is running"
  ClosedTurningAway,     // "host: {} closed ({}): ... already being turned away"
  ClosedAuthenticating,  // "host: {} closed ({}): ... already being authenticated"
  ClosedForAKnownDevice, // "session: {} closed ({}): a known device takes the place"
};

// Per-connection lines, throttled per kind and source: the first line goes
// out, those that follow within a minute are counted, and once the minute is
// over one summary stands for them ("{last line} and {n} more from {source}
// in the last minute"); a quiet minute lets the next line out whole again.
// Safe to call from any thread; the sink is called outside the lock.
class ConnectionLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{60};
  // Sources tracked at once; lines of further sources share one entry.
  static constexpr std::size_t kMaxSources = 256;

  explicit ConnectionLog(base::LogSink sink) : sink_(std::move(sink)) {}

  void write(LineKind kind, const std::string& source, std::string line, Clock::time_point now = Clock::now());
  // Writes the summaries whose minute is over.
  void flush(Clock::time_point now = Clock::now());
  // Writes every summary still counting, as serving ends.
  void flush_all();

 private:
  struct Entry {
    Clock::time_point since;
    std::size_t more = 0;  // lines held back since `since`
    std::string last;      // the last of them
  };
  using Key = std::pair<LineKind, std::string>;
  // With lock_ held; appends the lines to write to `out`.
  void expire(Clock::time_point now, bool all, std::vector<std::string>& out);
  void emit(const std::vector<std::string>& lines) const;

  base::LogSink sink_;
  std::mutex lock_;
  std::map<Key, Entry> entries_;  // guarded by lock_
};

}  // namespace host_core::server::detail
