#pragma once
// The account state machine of the desktop application: whether a user is
// signed in, the sign-in requests (e-mail link, password, password reset,
// device link, approving another device, signing the other devices out,
// signing out), the stored session, change notifications and the view.
//
// Threads. Requests are made from one caller thread (the window's main
// thread) and answer at once with a byte: backend::kSuccess, or a failure's
// code in the SignInError or LinkError family. The slow part of each request
// runs on a detached worker thread of its own, which holds a share of the
// service's state and may outlive the handle. Each request that replaces the
// current attempt bumps a generation counter; a worker applies its result
// only while its generation is still current, so a replaced worker finishes
// harmlessly.
//
// Locks. All state sits behind one mutex, held briefly and never across a
// backend call or a notification (a storage save is the one outside call made
// under it). Notifications run one at a time under their own lock, outside
// the state lock, on whichever thread made the change; a listener may call
// `view` but no request that notifies.
//
// `stop` (also run when the handle is dropped) makes every worker stale and
// wakes the waiting ones; it never waits for them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "account/backend.hpp"
#include "account/link.hpp"
#include "account/loopback.hpp"
#include "account/state.hpp"
#include "account/threads.hpp"
#include "base/log.hpp"
#include "transport/secure/keys.hpp"

namespace account::service {

struct ServiceConfig {
  // This computer's host identity key, handed on when the other devices are
  // signed out.
  transport::secure::keys::PublicKey computer_key;
  std::shared_ptr<backend::Auth> auth;
  std::shared_ptr<link::LinkFunction> link;
  std::shared_ptr<state::Storage> storage;
  // Every line begins "account: ". Never given a password or a token.
  base::LogSink log;
  // How long an e-mail sign-in link is awaited.
  std::chrono::milliseconds link_wait{std::chrono::seconds(1800)};
  // How often a shown device-link code is polled; an approved code waits 40
  // of these for its confirmation.
  std::chrono::milliseconds poll_interval{std::chrono::seconds(3)};
  // How long one client may hold the e-mail link's listener.
  std::chrono::milliseconds client_limit = loopback::kClientLimit;
  threads::Starter start_thread = threads::start_detached;
};

// How many poll intervals an approved link waits for its confirmation.
inline constexpr int kConfirmPolls = 40;

struct Inner;

class AccountService {
 public:
  // Loads the stored session: signed in with it when it parses, otherwise
  // signed out (a storage failure is logged). Starts no thread.
  static AccountService start(ServiceConfig config);

  AccountService(AccountService&&) noexcept = default;
  AccountService& operator=(AccountService&&) noexcept;
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;
  ~AccountService();

  // Called after every later change, in registration order.
  void on_change(std::function<void()> listener);
  state::AccountView view() const;

  // Sign-in family. The address is trimmed and lower-cased first.
  std::uint8_t send_link(std::string_view email, loopback::AnswerPages pages);
  std::uint8_t sign_in_with_password(std::string_view email, std::string_view password);
  std::uint8_t send_password_reset(std::string_view email);
  std::uint8_t start_link();
  std::uint8_t confirm_link();
  // Link family.
  std::uint8_t approve_link(std::string_view text);
  std::uint8_t sign_out_other_devices();

  void cancel_link();
  void sign_out();
  void stop();

 private:
  explicit AccountService(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<Inner> inner_;
};

}  // namespace account::service
