#pragma once
// A backend that lives inside the process, so that every account flow runs
// from end to end without an identity provider. It mails nothing: it plays
// the browser that opens the e-mail link, through the loopback listener. It
// keeps accounts, sessions and device-link attempts in memory and hands out
// tokens with recognisable prefixes:
//   uid            "fake-" + 20 hex digits
//   refresh token  "fake-refresh-" + 32 hex digits
//   id token       "fake-id-token-" + uid
//   link code      24 hex digits
//   custom tokens  "fake-custom-token:" + the approving address (device link),
//                  "fake-reissue-token:" + uid (other devices signed out)
// Random bytes come from the operating system.
//
// Both classes are shared between threads; each map or slot has its own
// mutex, held only for its own lookup and change.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/backend.hpp"
#include "account/link.hpp"
#include "account/threads.hpp"

namespace account::fake {

// What happens to a sign-in link once it is "mailed".
enum class FakeLink : std::uint8_t {
  Opened,               // opened with the right code
  OpenedWithWrongCode,  // opened with the code "wrong-code"
  NotOpened,
};

class FakeAuth final : public backend::Auth {
 public:
  // Opens each link `delay` after it was asked for, on a thread
  // "fake-sign-in-link" started through `start_thread`.
  explicit FakeAuth(std::chrono::milliseconds delay,
                    threads::Starter start_thread = threads::start_detached);

  void set_link_mode(FakeLink mode);
  // Lets `email` sign in with exactly `password`.
  void set_password(std::string email, std::string password);
  // While set, every operation but `kind` fails with Network.
  void set_offline(bool offline) { offline_.store(offline); }
  // The addresses a reset was asked for, in order.
  std::vector<std::string> resets() const;
  // The address of a uid the fake made a session for.
  std::optional<std::string> address_of(std::string_view uid) const;

  backend::BackendKind kind() const override { return backend::BackendKind::Fake; }
  base::Result<void, backend::SignInError> send_sign_in_link(
      std::string_view email, const backend::LoopbackTarget& loopback) override;
  base::Result<backend::Session, backend::SignInError> complete_sign_in(
      std::string_view email, std::string_view code) override;
  base::Result<backend::Session, backend::SignInError> sign_in_with_password(
      std::string_view email, std::string_view password) override;
  base::Result<void, backend::SignInError> send_password_reset(std::string_view email) override;
  base::Result<backend::Session, backend::SignInError> sign_in_with_custom_token(
      std::string_view token) override;
  base::Result<std::string, backend::SignInError> id_token(
      const backend::Session& session) override;

 private:
  backend::Session session_for(std::string uid, std::string email);
  backend::Session new_session(std::string email);

  const std::chrono::milliseconds delay_;
  const threads::Starter start_thread_;
  std::atomic<bool> offline_{false};

  std::mutex pending_mutex_;
  std::optional<std::pair<std::string, std::string>> pending_;  // (address, code); guarded

  mutable std::mutex link_mode_mutex_;
  FakeLink link_mode_ = FakeLink::Opened;  // guarded by link_mode_mutex_

  std::mutex passwords_mutex_;
  std::map<std::string, std::string, std::less<>> passwords_;  // guarded by passwords_mutex_

  mutable std::mutex resets_mutex_;
  std::vector<std::string> resets_;  // guarded by resets_mutex_

  mutable std::mutex accounts_mutex_;
  std::map<std::string, std::string, std::less<>> accounts_;  // uid to address; guarded
};

// One device-link attempt the fake keeps, under its ticket's id.
struct FakeRequest {
  std::string secret;
  std::string code;
  std::chrono::steady_clock::time_point deadline;
  link::ApprovedKind kind = link::ApprovedKind::Computer;
  std::optional<std::string> approved_email;
};

class FakeLinkFunction final : public link::LinkFunction {
 public:
  // Every started code stays valid for `lifetime`.
  explicit FakeLinkFunction(std::chrono::milliseconds lifetime) : lifetime_(lifetime) {}

  // Plays a signed-in device: approves, for `email`, the code started last
  // among those not yet approved and not expired. False when there is none.
  // Works while offline.
  bool approve_pending(std::string_view email);

  // While set, every operation but `approve_pending` fails with Network.
  void set_offline(bool offline) { offline_.store(offline); }
  // Whether a `sign_out_others` has succeeded.
  bool others_signed_out() const { return others_signed_out_.load(); }
  // How many attempts are kept (not taken, cancelled or found expired).
  std::size_t requests() const;

  base::Result<link::LinkStart, link::LinkError> start(link::ApprovedKind kind) override;
  base::Result<link::LinkPoll, link::LinkError> poll(const link::LinkTicket& ticket) override;
  base::Result<std::string, link::LinkError> take(const link::LinkTicket& ticket) override;
  base::Result<void, link::LinkError> cancel(const link::LinkTicket& ticket) override;
  base::Result<link::ApprovedKind, link::LinkError> approve(
      std::string_view id_token, const link::LinkApproval& approval) override;
  base::Result<std::string, link::LinkError> sign_out_others(
      std::string_view id_token, const transport::secure::keys::PublicKey& computer_key) override;

 private:
  const std::chrono::milliseconds lifetime_;
  std::atomic<bool> offline_{false};
  std::atomic<bool> others_signed_out_{false};

  mutable std::mutex requests_mutex_;
  std::map<std::string, FakeRequest, std::less<>> requests_;  // by ticket id; guarded
};

// The address an approval from `uid` carries: it passes
// account::email::is_address but names a domain that can never resolve.
std::string approver_address(std::string_view uid);

}  // namespace account::fake
