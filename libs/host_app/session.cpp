/*
 * Keeps one connection attempt as a variant of states and turns events into state changes and
 * notifications for the caller to deliver. Every change of variant goes through set_state, which
 * also maintains the start times, while hints, set-up failures and live numbers are edited in
 * place. A usual run goes from inviting or waiting to starting, then streaming, and on a loss to
 * reconnecting and back to starting. A few fields outlive a single state: where a session came
 * back from, when the current start attempt began and whether the user is ending it. Time limits
 * fire only when tick is called.
 */
#include "host_app/session.hpp"

#include "host_app/detail/overload.hpp"

namespace host_app::session {

using detail::Overload;
using problem::Kind;

namespace {

// Elapsed time, 0 when `now` is earlier: a limit fires once it is reached.
bool reached(Instant since, Instant now, std::chrono::seconds limit) {
  // The clamp matters for a limit of zero, which then fires even if `now` lies before `since`. A
  // limit of 15 s fires at exactly 15 s.
  const auto elapsed = now > since ? now - since : Instant::duration::zero();
  return elapsed >= limit;
}

}  // namespace

// Each state has its own case and there is no catch-all, so a new state does not compile until it
// is given a word.
std::string_view state_word(const SessionState& state) {
  return std::visit(Overload{
                        [](const state::Idle&) { return "idle"; },
                        [](const state::Inviting&) { return "inviting"; },
                        [](const state::Waiting&) { return "waiting"; },
                        [](const state::Pairing&) { return "pairing"; },
                        [](const state::Starting&) { return "starting"; },
                        [](const state::Streaming&) { return "streaming"; },
                        [](const state::Reconnecting&) { return "reconnecting"; },
                        [](const state::Failed&) { return "failed"; },
                    },
                    state);
}

// The pointer leads into `state` and dangles once that state is replaced. The generic case
// requires a `name` member in every state but Idle.
const std::string* state_name(const SessionState& state) {
  return std::visit(Overload{
                        [](const state::Idle&) -> const std::string* { return nullptr; },
                        [](const auto& s) -> const std::string* { return &s.name; },
                    },
                    state);
}

// Members are initialized in declaration order, and `clocks_` is declared before `entered_at_`, so
// the clock can be read here. The variant starts as its first alternative, Idle.
Session::Session(SessionTimeouts timeouts, Clocks clocks)
    : clocks_(std::move(clocks)), entered_at_(clocks_.monotonic()), timeouts_(timeouts) {}

void Session::set_state(SessionState next, Instant now, bool forced) {
  const auto* old_name = state_name(state_);
  const auto* new_name = state_name(next);
  const bool same_name = old_name == nullptr ? new_name == nullptr : new_name != nullptr && *old_name == *new_name;
  // Two states are the same when both variant and device name match. The new contents are stored
  // even then; only the start times are kept.
  const bool same = state_.index() == next.index() && same_name;
  if (forced || !same) {
    since_unix_ms_ = std::holds_alternative<state::Idle>(next) ? std::nullopt : std::optional(unix_ms(clocks_.wall()));
    entered_at_ = now;
    // This clears the driver time as well, so a caller that needs it must set it after this call.
    driver_since_.reset();
  }
  const auto* reconnecting = std::get_if<state::Reconnecting>(&next);
  // An attempt lasts through Starting, a drop before the first frame, and Starting again. Any
  // other state ends it. `next` is examined here because it is moved from below.
  const bool keeps_attempt =
      std::holds_alternative<state::Starting>(next) || (reconnecting != nullptr && !reconnecting->announce);
  if (!keeps_attempt) start_attempt_.reset();
  state_ = std::move(next);
}

void Session::inviting(std::string name) {
  reconnect_from_.reset();
  start_timed_out_ = false;
  // Forced, so inviting the same device again restarts the times. tick has no limit for this
  // state: it lasts until an answer or another call replaces it.
  set_state(state::Inviting{std::move(name)}, clocks_.monotonic(), true);
}

Notifications Session::invite_answered(const std::string& name, std::uint8_t answer, Problem problem, Instant now) {
  const auto* invited = std::get_if<state::Inviting>(&state_);
  // Drops an answer that arrives after the user has moved on to another device or state.
  if (invited == nullptr || invited->name != name) return {};
  switch (answer) {
    case 0: waiting_for(name, Link::Wifi, std::move(problem), now); return {};
    case 1: return fail_at(name, Problem(Kind::Busy), now);
    default: return fail_at(name, Problem(Kind::NoAnswer), now);
  }
}

void Session::waiting_for(std::string name, Link link, Problem problem, Instant now) {
  reconnect_from_.reset();
  // Read before `problem` is moved into the state.
  const bool installing = problem.kind() == Kind::UsbDriverInstalling;
  set_state(state::Waiting{std::move(name), std::nullopt, now, std::move(problem), link}, now, true);
  // Has to follow set_state, which has just cleared this time.
  if (installing) driver_since_ = now;
}

void Session::set_wait_hint(Problem problem) {
  auto* waiting = std::get_if<state::Waiting>(&state_);
  if (waiting == nullptr) return;
  const bool was_installing = waiting->problem.kind() == Kind::UsbDriverInstalling;
  const bool installing = problem.kind() == Kind::UsbDriverInstalling;
  // The waiting limit starts afresh once the driver is installed. With the default limits, an
  // installation of 40 s still leaves the device a full 15 s to connect.
  if (was_installing && !installing) waiting->since = clocks_.monotonic();
  // Only the first installing hint of a wait sets the time, so repeated hints cannot push the
  // installation limit back.
  if (installing && !driver_since_) driver_since_ = clocks_.monotonic();
  waiting->problem = std::move(problem);
}

void Session::setup_failed(std::string reason) {
  if (auto* waiting = std::get_if<state::Waiting>(&state_)) {
    // Only noted for now: the wait goes on, and tick reports the reason if the device never
    // connects.
    waiting->setup_failure = std::move(reason);
  } else if (auto* reconnecting = std::get_if<state::Reconnecting>(&state_)) {
    reconnecting->problem = Problem(Kind::SetupFailed, std::move(reason));
  }
}

Notifications Session::pairing_started(std::string name, std::string code, Instant now) {
  // Built before the strings are moved away, and returned in every state, even when the record
  // itself stays as it is.
  Notifications out{notification::PairingCode{code, name}};
  // Starting, Streaming and Reconnecting are left out, so a code coming up does not displace a
  // session that is running or may come back.
  const bool may_pair = std::holds_alternative<state::Idle>(state_) ||
                        std::holds_alternative<state::Inviting>(state_) ||
                        std::holds_alternative<state::Waiting>(state_) ||
                        std::holds_alternative<state::Pairing>(state_) || std::holds_alternative<state::Failed>(state_);
  if (may_pair) {
    reconnect_from_.reset();
    // Not forced: a new code for the same device keeps `entered_at_`, but the state's own `since`
    // is new, and the pairing limit counts from that.
    set_state(state::Pairing{std::move(name), std::move(code), now}, now, false);
  }
  return out;
}

Notifications Session::wrong_code(std::string name, std::uint8_t attempts_left) {
  Notifications out{notification::WrongCode{name, attempts_left}};
  // With no attempts left the user gets two notifications, the wrong code first and then the
  // failed connection.
  if (attempts_left == 0 && std::holds_alternative<state::Pairing>(state_)) {
    auto failed = fail(std::move(name), Problem(Kind::WrongCode));
    out.insert(out.end(), failed.begin(), failed.end());
  }
  return out;
}

void Session::starting_at(std::string name, Link link, Instant now) {
  ending_by_user_ = false;
  start_timed_out_ = false;
  const auto* reconnecting = std::get_if<state::Reconnecting>(&state_);
  // Only a session that had streamed comes back as itself: one that dropped
  // before its first frame was never told as connected.
  if (reconnecting != nullptr && reconnecting->announce) {
    reconnect_from_ = std::pair(reconnecting->name, reconnecting->link);
  } else {
    reconnect_from_.reset();
  }
  // The recorded name wins over the one passed in. It has to be settled before the comparison
  // below and before set_state destroys the old state.
  if (reconnecting != nullptr) name = reconnecting->name;

  const auto* starting = std::get_if<state::Starting>(&state_);
  const std::string* attempt_name = nullptr;
  if (starting != nullptr) attempt_name = &starting->name;
  if (reconnecting != nullptr && !reconnecting->announce) attempt_name = &reconnecting->name;
  // The same device is still trying to reach its first frame, so this start belongs to the earlier
  // attempt.
  const bool continues = attempt_name != nullptr && *attempt_name == name && start_attempt_.has_value();

  set_state(state::Starting{std::move(name), link}, now, true);
  if (continues) {
    // set_state has just written new times, and the attempt's first ones are put back. A start at
    // 0 s that drops at 6 s and starts again at 8 s still times out at 15 s, so repeated drops
    // cannot extend the limit.
    entered_at_ = start_attempt_->first;
    since_unix_ms_ = start_attempt_->second;
  } else {
    start_attempt_ = std::pair(now, since_unix_ms_.value_or(0));
  }
}

Notifications Session::streaming(StreamInfo stream) {
  const auto* starting = std::get_if<state::Starting>(&state_);
  if (starting == nullptr) return {};
  Notifications out;
  // Read and cleared in one step, so one return is judged only once. No origin means a new
  // connection, a different link means a switch, and the same link gives no notification.
  const auto from = std::exchange(reconnect_from_, std::nullopt);
  if (!from) {
    out.push_back(notification::Connected{starting->name, starting->link});
  } else if (from->second != starting->link) {
    out.push_back(notification::Switched{starting->name, starting->link});
  }
  state::Streaming next{starting->name, std::nullopt, stream, starting->link};
  set_state(std::move(next), clocks_.monotonic(), false);
  return out;
}

Notifications Session::fail(std::string name, Problem problem) {
  return fail_at(std::move(name), std::move(problem), clocks_.monotonic());
}

Notifications Session::fail_at(std::string name, Problem problem, Instant now) {
  reconnect_from_.reset();
  // Copies name and problem before both are moved into the state.
  Notifications out{notification::ConnectFailed{name, problem}};
  set_state(state::Failed{std::move(name), std::move(problem)}, now, true);
  return out;
}

void Session::go_idle(Instant now) {
  // Not forced, so a record that is already idle keeps the time it became idle.
  set_state(state::Idle{}, now, false);
  ending_by_user_ = false;
  reconnect_from_.reset();
  start_timed_out_ = false;
}

std::pair<bool, Notifications> Session::user_disconnect() {
  if (std::holds_alternative<state::Starting>(state_) || std::holds_alternative<state::Streaming>(state_)) {
    // The state stays as it is until the caller has ended the session and reports it through
    // ended, which then treats the end as final whatever its detail.
    ending_by_user_ = true;
    return {true, {}};
  }
  Notifications out;
  if (const auto* reconnecting = std::get_if<state::Reconnecting>(&state_); reconnecting && reconnecting->announce)
    out.push_back(notification::Disconnected{reconnecting->name});
  // Nothing live needs ending, so the record goes idle at once. Only a session that had streamed
  // is reported as disconnected.
  go_idle(clocks_.monotonic());
  return {false, std::move(out)};
}

Notifications Session::ended(std::optional<std::string> detail, Instant now) {
  std::string name;
  Link link = Link::Wifi;
  bool announce = false;
  if (const auto* starting = std::get_if<state::Starting>(&state_)) {
    name = starting->name;
    link = starting->link;
    // A start that resumes a streamed session counts as announced, so its end is still told to the
    // user.
    announce = reconnect_from_.has_value();
  } else if (const auto* streaming = std::get_if<state::Streaming>(&state_)) {
    name = streaming->name;
    link = streaming->link;
    announce = true;
  } else {
    return {};
  }
  // A loss reported while the user is ending the session does not lead to reconnecting. Without
  // that flag, a detail always does.
  if (!detail || ending_by_user_) {
    go_idle(now);
    if (!announce) return {};
    return {notification::Disconnected{std::move(name)}};
  }
  state::Reconnecting next{std::move(name), now, Problem(Kind::Lost, std::move(*detail)), announce, link};
  set_state(std::move(next), now, false);
  return {};
}

Notifications Session::tick(Instant now) {
  if (const auto* waiting = std::get_if<state::Waiting>(&state_)) {
    if (waiting->problem.kind() == Kind::UsbDriverInstalling) {
      // During an installation only the driver limit applies, and the ordinary waiting limit is
      // not looked at.
      if (driver_since_ && reached(*driver_since_, now, timeouts_.driver_install))
        return fail_at(waiting->name, Problem(Kind::UsbDriverTimedOut), now);
      return {};
    }
    if (!reached(waiting->since, now, timeouts_.waiting)) return {};
    // The cable problem takes precedence over a noted set-up failure. For other problems the
    // set-up failure, if there is one, replaces the hint that was showing.
    if (waiting->problem.kind() == Kind::UsbCableSetup || !waiting->setup_failure)
      return fail_at(waiting->name, waiting->problem, now);
    return fail_at(waiting->name, Problem(Kind::SetupFailed, *waiting->setup_failure), now);
  }
  if (const auto* pairing = std::get_if<state::Pairing>(&state_)) {
    if (!reached(pairing->since, now, timeouts_.pairing)) return {};
    return fail_at(pairing->name, Problem(Kind::PairingTimedOut), now);
  }
  if (const auto* starting = std::get_if<state::Starting>(&state_)) {
    // Measured from `entered_at_`, which starting_at may have set back to the first try of the
    // attempt.
    if (!reached(entered_at_, now, timeouts_.starting)) return {};
    auto out = fail_at(starting->name, Problem(Kind::StartTimedOut), now);
    // Stays set until it is taken, or until a new invite, a new start or going idle clears it.
    start_timed_out_ = true;
    return out;
  }
  if (const auto* reconnecting = std::get_if<state::Reconnecting>(&state_)) {
    if (!reached(reconnecting->since, now, timeouts_.reconnecting)) return {};
    return stop_reconnecting(now);
  }
  return {};
}

Notifications Session::stop_reconnecting(Instant now) {
  const auto* reconnecting = std::get_if<state::Reconnecting>(&state_);
  if (reconnecting == nullptr) return {};
  // A session that never streamed ends as a failed attempt, with the loss or the later set-up
  // failure as its problem.
  if (!reconnecting->announce) return fail_at(reconnecting->name, reconnecting->problem, now);
  // Takes the name before go_idle replaces the state that holds it.
  Notifications out{notification::Disconnected{reconnecting->name}};
  go_idle(now);
  return out;
}

void Session::set_live(LiveNumbers live) {
  // Replaces the previous period's numbers as a whole. A newly entered Streaming state has none
  // until the first call.
  if (auto* streaming = std::get_if<state::Streaming>(&state_)) streaming->live = live;
}

}  // namespace host_app::session
