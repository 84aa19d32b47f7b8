#pragma once
// The events waiting to be sent: how an event becomes a queued record with its
// properties, the bounded queue and its file form, one JSON object a line:
//
//   {"event":"app_opened","time_ms":1767225600000,"properties":{...}}\n
//
// members in that order, properties in byte order of their keys, compact,
// UTF-8 unescaped. No input or output here; the caller owns the file.
// Not thread-safe: the owner keeps it under its lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "usage_analytics/event.hpp"

namespace usage_analytics {

inline constexpr std::size_t kMaxQueued = 500;
// Events older than four days are dropped.
inline constexpr std::uint64_t kMaxAgeMs = 345'600'000;

struct QueuedEvent {
  std::string event;
  std::uint64_t time_ms = 0;  // since 1970-01-01 00:00 UTC
  // A JSON object; nlohmann::json keeps its keys in byte order.
  nlohmann::json properties = nlohmann::json::object();

  bool operator==(const QueuedEvent&) const = default;
};

// The oldest event first; never more than kMaxQueued.
class Queue {
 public:
  // The queued record of `event`: the common properties, "time", the insert
  // identifier (the 16 bytes as lower-case hex) and the event's own.
  static QueuedEvent entry(const Event& event, const Common& common, std::uint64_t time_ms,
                           const std::array<std::uint8_t, 16>& insert_id);

  // Appends; past kMaxQueued the oldest go.
  void push(QueuedEvent event);
  // Drops events more than kMaxAgeMs older than `now_ms`; one stamped after
  // `now_ms` stays.
  void prune(std::uint64_t now_ms);
  // Copies of the oldest `count` (fewer when fewer are queued).
  std::vector<QueuedEvent> batch(std::size_t count) const;
  // Removes the oldest `count` (all when fewer are queued).
  void confirm_sent(std::size_t count);
  void clear() {
    events_.clear();
    lines_.clear();
  }

  // The queue of a file's text: unreadable lines are skipped, the last
  // kMaxQueued readable ones kept. Never fails.
  static Queue from_lines(std::string_view text);
  // The file's text; empty for an empty queue.
  std::string to_lines() const;

  std::size_t size() const { return events_.size(); }
  bool empty() const { return events_.empty(); }
  const std::deque<QueuedEvent>& events() const { return events_; }

 private:
  // Each event's line of the file, made once when it is queued: the file is
  // rewritten after every event, and writing 500 records anew each time
  // would cost far more than joining their lines. In step with events_.
  std::deque<std::string> lines_;
  std::deque<QueuedEvent> events_;
};

// A free-text word (a codec or error name) as sent: trimmed, ASCII lower
// case, 1 to 40 bytes of a-z, 0-9 and "_"; otherwise "other".
std::string token(std::string_view text);
// A version as sent: trimmed, 1 to 32 bytes of letters, digits, ".", "+" and
// "-", case kept; otherwise "other".
std::string version_token(std::string_view text);

}  // namespace usage_analytics
