#pragma once
// What the account service's tests watch it with: the threads it starts, the
// lines it logs, the views its listeners see, and a gate that holds a
// backend call until the test lets it go. Every wait is bounded and ends on
// what the service reported, never on a guessed time.
//
// Each recorder may be fed from any thread and read from the test's.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "account/backend.hpp"
#include "account/service.hpp"
#include "account/state.hpp"
#include "account/threads.hpp"
#include "base/log.hpp"

namespace account::testing {

inline constexpr std::chrono::seconds kWaitLimit{20};

// A thread starter that starts real detached threads and keeps count of
// them, or refuses the names it was told to.
class TrackedThreads {
 public:
  TrackedThreads();

  threads::Starter starter() const;
  // Later starts of a thread of this name fail.
  void refuse(std::string name);

  // The names started so far, in order.
  std::vector<std::string> started() const;
  std::size_t started(std::string_view name) const;
  // Until every started thread has ended.
  bool wait_idle(std::chrono::milliseconds limit = kWaitLimit) const;
  // Until `count` threads of this name have ended.
  bool wait_ended(std::string_view name, std::size_t count,
                  std::chrono::milliseconds limit = kWaitLimit) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A log sink that keeps every line.
class LogLines {
 public:
  LogLines();

  base::LogSink sink() const;
  std::vector<std::string> lines() const;
  std::size_t count(std::string_view line) const;
  bool wait_for(std::string_view line, std::chrono::milliseconds limit = kWaitLimit) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Registers a listener that takes the view at every notification.
class Views {
 public:
  using Predicate = std::function<bool(const state::AccountView&)>;

  // `service` must outlive every notification: the test stops it and waits
  // for its threads before it goes.
  explicit Views(service::AccountService& service);

  std::size_t notifications() const;
  std::vector<state::AccountView> seen() const;
  // The first view seen that satisfies `predicate`, waiting for it; only
  // views from the `from`th notification on count.
  std::optional<state::AccountView> wait_for(const Predicate& predicate, std::size_t from = 0,
                                             std::chrono::milliseconds limit = kWaitLimit) const;
  // Until more than `count` notifications were seen.
  bool wait_past(std::size_t count, std::chrono::milliseconds limit = kWaitLimit) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A view whose status word is `word`.
Views::Predicate status_is(std::string_view word);

// An Auth that forwards to another, and holds `sign_in_with_password` and
// `send_password_reset` once `close` was called, until `open`.
class GatedAuth final : public backend::Auth {
 public:
  explicit GatedAuth(std::shared_ptr<backend::Auth> inner) : inner_(std::move(inner)) {}

  void close();
  void open();
  // Until a call is held at the gate.
  bool wait_held(std::chrono::milliseconds limit = kWaitLimit);

  backend::BackendKind kind() const override { return inner_->kind(); }
  base::Result<void, backend::SignInError> send_sign_in_link(
      std::string_view email, const backend::LoopbackTarget& loopback) override {
    return inner_->send_sign_in_link(email, loopback);
  }
  base::Result<backend::Session, backend::SignInError> complete_sign_in(
      std::string_view email, std::string_view code) override {
    return inner_->complete_sign_in(email, code);
  }
  base::Result<backend::Session, backend::SignInError> sign_in_with_password(
      std::string_view email, std::string_view password) override;
  base::Result<void, backend::SignInError> send_password_reset(std::string_view email) override;
  base::Result<backend::Session, backend::SignInError> sign_in_with_custom_token(
      std::string_view token) override {
    return inner_->sign_in_with_custom_token(token);
  }
  base::Result<std::string, backend::SignInError> id_token(
      const backend::Session& session) override {
    return inner_->id_token(session);
  }

 private:
  // Until the gate is open.
  void pass();

  std::shared_ptr<backend::Auth> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;  // guarded by mutex_
  int held_ = 0;         // guarded by mutex_
};

// A storage that keeps what was saved and can be made to fail.
class ScriptedStorage final : public state::Storage {
 public:
  // Starts holding `bytes` (none: nothing saved yet).
  explicit ScriptedStorage(std::optional<std::string> bytes = std::nullopt);

  void fail_loads(std::string message);
  void fail_saves(std::string message);
  // The bytes last saved or given at start, as text.
  std::optional<std::string> text() const;
  std::size_t saves() const;

  base::Result<std::optional<base::Bytes>, state::StorageError> load() override;
  base::Result<void, state::StorageError> save(base::ByteSpan bytes) override;

 private:
  mutable std::mutex mutex_;
  std::optional<base::Bytes> bytes_;       // guarded by mutex_
  std::optional<std::string> load_error_;  // guarded by mutex_
  std::optional<std::string> save_error_;  // guarded by mutex_
  std::size_t saves_ = 0;                  // guarded by mutex_
};

}  // namespace account::testing
