#pragma once
// The timing of a datagram exchange that repeats its sends: send k (of
// `sends`) falls due at start + k x interval, and the exchange ends at the
// deadline. Pure arithmetic over the times it is given.

#include <algorithm>
#include <chrono>

namespace transport::detail {

class Schedule {
 public:
  using Clock = std::chrono::steady_clock;

  Schedule(Clock::time_point start, Clock::duration total, Clock::duration interval, int sends)
      : start_(start), deadline_(start + total), interval_(interval), sends_(sends) {}

  // True once for each send that has fallen due; the next one follows.
  bool send_due(Clock::time_point now) {
    if (next_ >= sends_ || now < start_ + next_ * interval_) return false;
    ++next_;
    return true;
  }
  bool expired(Clock::time_point now) const { return now >= deadline_; }

  // How long to wait for an answer: until the deadline or the next send,
  // whichever is sooner, at most `cap` and at least 1 ms.
  Clock::duration wait(Clock::time_point now, Clock::duration cap) const {
    Clock::time_point until = deadline_;
    if (next_ < sends_) until = std::min(until, start_ + next_ * interval_);
    const Clock::duration left = std::min<Clock::duration>(until - now, cap);
    return std::max<Clock::duration>(left, std::chrono::milliseconds(1));
  }

 private:
  Clock::time_point start_;
  Clock::time_point deadline_;
  Clock::duration interval_;
  int sends_;
  int next_ = 0;
};

}  // namespace transport::detail
