/*
 * Supplies the tools for testing the account service across threads: a recorder of started
 * threads, log lines and view changes, a gate that holds sign-in calls, and a storage that fails
 * on request. The recorders follow one pattern: a callback appends under a mutex and signals a
 * condition variable, and a test waits on a condition over what was recorded. Because the records
 * are kept, a wait also succeeds when the event came before it. Callbacks hold the recorder's
 * state through a shared pointer, so they may run after the recorder itself is gone.
 */
#include "account/testing/service_kit.hpp"

#include <algorithm>
#include <utility>

namespace account::testing {

using Clock = std::chrono::steady_clock;

// ---- TrackedThreads ---------------------------------------------------------

struct TrackedThreads::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> started;        // guarded by mutex
  std::vector<std::string> ended;          // guarded by mutex
  std::set<std::string, std::less<>> refused;  // guarded by mutex
  std::size_t running = 0;                 // guarded by mutex
};

TrackedThreads::TrackedThreads() : state_(std::make_shared<State>()) {}

// Wraps each thread body so that its end is counted. The returned function shares ownership of the
// state, since a detached thread can outlive this object.
threads::Starter TrackedThreads::starter() const {
  return [state = state_](std::string_view name, std::function<void()> body) {
    {
      std::lock_guard lock(state->mutex);
      // A refused name returns before anything is recorded, so it appears in neither list and does
      // not count as running.
      if (state->refused.contains(name)) return false;
      state->started.emplace_back(name);
      // Counted before the thread starts; otherwise a short body could finish first and take the
      // count below zero, or wait_idle could see zero too early.
      ++state->running;
    }
    const bool started = threads::start_detached(
        name, [state, name = std::string(name), body = std::move(body)]() mutable {
          body();
          body = nullptr;  // what it held is let go before it counts as ended
          // The lock is taken only after the body has run, so a body may itself start threads
          // through the same starter.
          std::lock_guard lock(state->mutex);
          --state->running;
          state->ended.push_back(name);
          state->changed.notify_all();
        });
    // No thread will run to lower the count, so it is undone here, and waiters are woken as it may
    // have reached zero. The name remains among the started ones.
    if (!started) {
      std::lock_guard lock(state->mutex);
      --state->running;
      state->changed.notify_all();
    }
    return started;
  };
}

// Affects later starts only; a thread already running under that name goes on.
void TrackedThreads::refuse(std::string name) {
  std::lock_guard lock(state_->mutex);
  state_->refused.insert(std::move(name));
}

std::vector<std::string> TrackedThreads::started() const {
  std::lock_guard lock(state_->mutex);
  return state_->started;
}

std::size_t TrackedThreads::started(std::string_view name) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(
      std::count(state_->started.begin(), state_->started.end(), name));
}

// Returns at once when nothing is running, also before the first start, so wait for an expected
// thread by name with wait_ended. False means the limit passed.
bool TrackedThreads::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->running == 0; });
}

// Counts all ends since construction, not since the call. To wait for a second run of a name, pass
// 2, even if the first has already ended.
bool TrackedThreads::wait_ended(std::string_view name, std::size_t count,
                                std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count(state_->ended.begin(), state_->ended.end(), name)) >=
           count;
  });
}

// ---- LogLines ---------------------------------------------------------------

struct LogLines::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> lines;  // guarded by mutex
};

LogLines::LogLines() : state_(std::make_shared<State>()) {}

base::LogSink LogLines::sink() const {
  return [state = state_](std::string_view line) {
    std::lock_guard lock(state->mutex);
    state->lines.emplace_back(line);
    state->changed.notify_all();
  };
}

std::vector<std::string> LogLines::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

std::size_t LogLines::count(std::string_view line) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::count(state_->lines.begin(), state_->lines.end(), line));
}

// Matches a whole line, not a part of one, and lines logged before the call count too.
bool LogLines::wait_for(std::string_view line, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] {
    return std::find(state_->lines.begin(), state_->lines.end(), line) != state_->lines.end();
  });
}

// ---- Views ------------------------------------------------------------------

struct Views::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<state::AccountView> seen;  // guarded by mutex
};

// The callback refers to the service itself, so the service must exist for as long as it can call
// back.
Views::Views(service::AccountService& service) : state_(std::make_shared<State>()) {
  service.on_change([state = state_, &service] {
    // The view is read before the recorder's mutex is taken, so that mutex is never held during a
    // call into the service. What is stored is the state at this moment, which may already be
    // newer than the change that was announced.
    state::AccountView view = service.view();
    std::lock_guard lock(state->mutex);
    state->seen.push_back(std::move(view));
    state->changed.notify_all();
  });
}

std::size_t Views::notifications() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen.size();
}

std::vector<state::AccountView> Views::seen() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

// Looks at views from index `from` on and returns a copy of the first match, or none at the limit.
// Passing an earlier notifications() skips older views: with 3 seen, from 3 starts at the fourth.
// The predicate runs under the mutex, so it must not call this object.
std::optional<state::AccountView> Views::wait_for(const Predicate& predicate, std::size_t from,
                                                  std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  std::optional<state::AccountView> found;
  state_->changed.wait_for(lock, limit, [&] {
    // Keeps the start of the search within the vector when fewer than `from` views have arrived.
    if (state_->seen.size() <= from) return false;
    const auto it = std::find_if(state_->seen.begin() + static_cast<std::ptrdiff_t>(from),
                                 state_->seen.end(), predicate);
    if (it == state_->seen.end()) return false;
    found = *it;
    return true;
  });
  return found;
}

// Take notifications() before the action and pass it here; a result of true then means at least
// one more came.
bool Views::wait_past(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->seen.size() > count; });
}

Views::Predicate status_is(std::string_view word) {
  // Owns a copy of the word, as the predicate may outlive the text passed in.
  return [word = std::string(word)](const state::AccountView& view) {
    return state::word(view.status) == word;
  };
}

// ---- GatedAuth --------------------------------------------------------------

void GatedAuth::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void GatedAuth::open() {
  std::lock_guard lock(mutex_);
  closed_ = false;
  changed_.notify_all();
}

// Lets a test be sure a call is waiting at the gate before it acts, instead of sleeping and
// hoping.
bool GatedAuth::wait_held(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return held_ > 0; });
}

// Returns at once while the gate is open. Otherwise the call counts itself as held, wakes
// wait_held and waits for open; at the limit it goes on even though the gate is still closed. Both
// waits share one condition variable, hence notify_all.
void GatedAuth::pass() {
  std::unique_lock lock(mutex_);
  if (!closed_) return;
  ++held_;
  changed_.notify_all();
  // Bounded, so a test that forgets to open does not hang its process.
  changed_.wait_for(lock, kWaitLimit, [&] { return !closed_; });
  --held_;
}

base::Result<backend::Session, backend::SignInError> GatedAuth::sign_in_with_password(
    std::string_view email, std::string_view password) {
  // The gate's mutex is released before the inner call, so a slow one does not block open or
  // close.
  pass();
  return inner_->sign_in_with_password(email, password);
}

base::Result<void, backend::SignInError> GatedAuth::send_password_reset(std::string_view email) {
  pass();
  return inner_->send_password_reset(email);
}

// ---- ScriptedStorage --------------------------------------------------------

ScriptedStorage::ScriptedStorage(std::optional<std::string> bytes) {
  // No text means nothing was ever saved, while an empty text is a saved value of zero bytes; load
  // tells the two apart.
  if (bytes) bytes_ = base::Bytes(bytes->begin(), bytes->end());
}

// The error stays after a load has returned it, so later loads fail as well.
void ScriptedStorage::fail_loads(std::string message) {
  std::lock_guard lock(mutex_);
  load_error_ = std::move(message);
}

void ScriptedStorage::fail_saves(std::string message) {
  std::lock_guard lock(mutex_);
  save_error_ = std::move(message);
}

std::optional<std::string> ScriptedStorage::text() const {
  std::lock_guard lock(mutex_);
  if (!bytes_) return std::nullopt;
  return std::string(bytes_->begin(), bytes_->end());
}

std::size_t ScriptedStorage::saves() const {
  std::lock_guard lock(mutex_);
  return saves_;
}

base::Result<std::optional<base::Bytes>, state::StorageError> ScriptedStorage::load() {
  std::lock_guard lock(mutex_);
  // The error comes before the bytes, which are kept but not returned.
  if (load_error_) return base::Err{state::StorageError{*load_error_}};
  return bytes_;
}

base::Result<void, state::StorageError> ScriptedStorage::save(base::ByteSpan bytes) {
  std::lock_guard lock(mutex_);
  // Counts attempts, so a save that fails is included.
  ++saves_;
  // A failed save leaves the earlier bytes in place, so text() still shows the last one that
  // succeeded.
  if (save_error_) return base::Err{state::StorageError{*save_error_}};
  bytes_ = base::Bytes(bytes.begin(), bytes.end());
  return base::ok;
}

}  // namespace account::testing
