/*
 * Counts unplaced connections in a shared, locked state and folds their repeated log lines into
 * summaries. Entering the gate yields a share whose release undoes both counts. The log collects
 * finished lines under its lock and hands them to the sink after unlocking; windows close only
 * when a write or flush calls for it, as there is no timer here.
 */
#include "host_core/detail/admission.hpp"

#include <fmt/format.h>

namespace host_core::server::detail {

namespace {

constexpr const char* kOtherSources = "other addresses";

}  // namespace

HandshakeGate::HandshakeGate(std::size_t total, std::size_t per_source) : state_(std::make_shared<State>()) {
  state_->total_limit = total;
  state_->source_limit = per_source;
}

base::Result<HandshakeGate::Share, HandshakeGate::Full> HandshakeGate::try_enter(const std::string& source) {
  std::lock_guard lock(state_->lock);
  // The total is checked before the map is touched, so a full gate adds no entry for a new source.
  if (state_->total >= state_->total_limit) return base::Err{Full{false, state_->total_limit}};
  auto& count = state_->by_source[source];
  if (count >= state_->source_limit) return base::Err{Full{true, state_->source_limit}};
  ++count;
  ++state_->total;
  return Share(state_, source);
}

std::size_t HandshakeGate::held() const {
  std::lock_guard lock(state_->lock);
  return state_->total;
}

HandshakeGate::Share& HandshakeGate::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    source_ = std::move(other.source_);
  }
  return *this;
}

// May be called repeatedly: the first call clears `state_` and later ones return at once. That
// reset stays outside the locked block because this share may be the last owner, and the mutex
// must not be destroyed while locked.
void HandshakeGate::Share::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->lock);
    --state_->total;
    auto it = state_->by_source.find(source_);
    if (it != state_->by_source.end() && --it->second == 0) state_->by_source.erase(it);
  }
  state_.reset();
}

void ConnectionLog::write(LineKind kind, const std::string& source, std::string line, Clock::time_point now) {
  std::vector<std::string> out;
  {
    std::lock_guard lock(lock_);
    // Closes finished windows first, so the new line is counted in the current window and not in
    // one already over.
    expire(now, false, out);
    Key key{kind, source};
    auto it = entries_.find(key);
    // The bound counts pairs of kind and source. Once it is reached, a new pair shares one entry
    // per kind, and those entries may exceed the bound by one for each kind.
    if (it == entries_.end() && entries_.size() >= kMaxSources) it = entries_.find(key = {kind, kOtherSources});
    if (it == entries_.end()) {
      entries_.emplace(std::move(key), Entry{now, 0, {}});
      out.push_back(std::move(line));
    } else {
      ++it->second.more;
      it->second.last = std::move(line);
    }
  }
  emit(out);
}

void ConnectionLog::flush(Clock::time_point now) {
  std::vector<std::string> out;
  {
    std::lock_guard lock(lock_);
    expire(now, false, out);
  }
  emit(out);
}

void ConnectionLog::flush_all() {
  std::vector<std::string> out;
  {
    std::lock_guard lock(lock_);
    expire(Clock::time_point::max(), true, out);
  }
  emit(out);
}

// With a first line at 0 s and four more by 50 s, a call at 60 s writes the last line "and 3
// more", since the quoted line is itself one of the four. If nothing follows, the next expiry
// finds `more` at 0 and erases the entry.
void ConnectionLog::expire(Clock::time_point now, bool all, std::vector<std::string>& out) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    if (!all && now - e.since < kWindow) {
      ++it;
      continue;
    }
    if (e.more == 0) {
      it = entries_.erase(it);
      continue;
    }
    // A single line held back needs no summary: it goes out as it was.
    out.push_back(e.more == 1 ? std::move(e.last)
                              : fmt::format("{} and {} more from {} in the last minute", e.last, e.more - 1,
                                            it->first.second));
    // The next minute counts on, so a lasting flood writes one line a minute.
    e = Entry{now, 0, {}};
    if (all) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void ConnectionLog::emit(const std::vector<std::string>& lines) const {
  for (const auto& line : lines) sink_(line);
}

}  // namespace host_core::server::detail
