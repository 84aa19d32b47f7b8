#pragma once
// The identity backend the account service signs users in against: the
// session it hands out, its failure kinds with their words, the answer words
// of the page's account commands, and `NotConfigured`, the backend of a build
// without an identity provider, which refuses everything.
//
// An `Auth` is shared between the service's worker threads. `kind` is cheap and
// never blocks (the service asks it under its state lock); every other
// operation may block on the network and runs on a worker thread. Failures
// cross the interface only as a `SignInError`, never as text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/link.hpp"
#include "base/result.hpp"

namespace account::backend {

// A signed-in account. The refresh token is the long-lived secret from which
// short-lived id tokens are obtained; it is kept in memory only.
struct Session {
  std::string uid;
  std::string email;
  std::string refresh_token;

  bool operator==(const Session&) const = default;
};

enum class BackendKind : std::uint8_t { Fake = 0, Firebase = 1, NotConfigured = 2 };

// "fake", "firebase", "notConfigured": the account view's backend word.
std::string_view word(BackendKind kind);

// Why a sign-in operation failed. The value is the code that travels in an
// answer byte; the same number means another thing in `link::LinkError`.
enum class SignInError : std::uint8_t {
  Network = 0,
  InvalidEmail = 1,
  WrongLink = 2,
  ExpiredLink = 3,
  WrongPassword = 4,
  TooManyAttempts = 5,
  SessionEnded = 6,
  NotConfigured = 7,
  Unknown = 8,
};

// The words the account view and the page show, indexed by code.
inline constexpr std::array<std::string_view, 9> kSignInErrorWords{
    "network",         "invalidEmail", "wrongLink",     "expiredLink", "wrongPassword",
    "tooManyAttempts", "sessionEnded", "notConfigured", "unknown",
};

constexpr std::uint8_t code(SignInError e) { return static_cast<std::uint8_t>(e); }
constexpr std::string_view word(SignInError e) { return kSignInErrorWords[code(e)]; }

// The answer byte of an operation that succeeded, in either family.
inline constexpr std::uint8_t kSuccess = 255;

// The answer byte of an outcome: kSuccess, or the failure's code.
template <class T, class E>
std::uint8_t answer_code(const base::Result<T, E>& outcome) {
  return outcome.ok() ? kSuccess : code(outcome.error());
}

namespace detail {
template <std::size_t N>
constexpr std::array<std::string_view, N + 1> with_ok(
    const std::array<std::string_view, N>& words) {
  std::array<std::string_view, N + 1> out{"ok"};
  for (std::size_t i = 0; i < N; ++i) out[i + 1] = words[i];
  return out;
}
}  // namespace detail

// The words the page's account commands answer: "ok" for success, then the
// family's words in code order. Sign-in operations answer from the first set,
// link approvals from the second.
inline constexpr auto kSignInAnswers = detail::with_ok(kSignInErrorWords);
inline constexpr auto kLinkAnswers = detail::with_ok(link::kLinkErrorWords);

// The answer word of an answer byte of each family; none for a byte that is
// neither kSuccess nor a code of the family.
std::optional<std::string_view> sign_in_answer(std::uint8_t answer);
std::optional<std::string_view> link_answer(std::uint8_t answer);

// The backend's side of the one-time loopback listener an e-mail link must
// lead back to: `http://127.0.0.1:{port}/?oobCode={code}&state={state}`, the
// two query keys in either order, the code of the backend's choosing.
struct LoopbackTarget {
  std::uint16_t port = 0;
  std::string state;
};

class Auth {
 public:
  virtual ~Auth() = default;

  virtual BackendKind kind() const = 0;
  // Has a sign-in link that leads back to `loopback` mailed to `email`.
  virtual base::Result<void, SignInError> send_sign_in_link(std::string_view email,
                                                            const LoopbackTarget& loopback) = 0;
  // Exchanges the code that reached the listener; WrongLink for a code that
  // does not belong to `email`.
  virtual base::Result<Session, SignInError> complete_sign_in(std::string_view email,
                                                              std::string_view code) = 0;
  // WrongPassword for a refused pair.
  virtual base::Result<Session, SignInError> sign_in_with_password(std::string_view email,
                                                                   std::string_view password) = 0;
  virtual base::Result<void, SignInError> send_password_reset(std::string_view email) = 0;
  // A one-time token from the link function.
  virtual base::Result<Session, SignInError> sign_in_with_custom_token(std::string_view token) = 0;
  // A short-lived id token that authorises link operations; SessionEnded when
  // the refresh token is no longer accepted.
  virtual base::Result<std::string, SignInError> id_token(const Session& session) = 0;
};

// The backend of a build without an identity provider: every sign-in
// operation answers NotConfigured (code 7), every link operation
// LinkError::NotConfigured (code 8). Holds nothing, so any thread may call it.
class NotConfigured final : public Auth, public link::LinkFunction {
 public:
  BackendKind kind() const override { return BackendKind::NotConfigured; }
  base::Result<void, SignInError> send_sign_in_link(std::string_view email,
                                                    const LoopbackTarget& loopback) override;
  base::Result<Session, SignInError> complete_sign_in(std::string_view email,
                                                      std::string_view code) override;
  base::Result<Session, SignInError> sign_in_with_password(std::string_view email,
                                                           std::string_view password) override;
  base::Result<void, SignInError> send_password_reset(std::string_view email) override;
  base::Result<Session, SignInError> sign_in_with_custom_token(std::string_view token) override;
  base::Result<std::string, SignInError> id_token(const Session& session) override;

  base::Result<link::LinkStart, link::LinkError> start(link::ApprovedKind kind) override;
  base::Result<link::LinkPoll, link::LinkError> poll(const link::LinkTicket& ticket) override;
  base::Result<std::string, link::LinkError> take(const link::LinkTicket& ticket) override;
  base::Result<void, link::LinkError> cancel(const link::LinkTicket& ticket) override;
  base::Result<link::ApprovedKind, link::LinkError> approve(
      std::string_view id_token, const link::LinkApproval& approval) override;
  base::Result<std::string, link::LinkError> sign_out_others(
      std::string_view id_token, const transport::secure::keys::PublicKey& computer_key) override;
};

}  // namespace account::backend
