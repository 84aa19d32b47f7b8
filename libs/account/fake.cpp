/*
 * Plays the identity provider and the link function in memory, with plain prefixed strings as
 * tokens. A token carries its meaning in the text after the prefix: id_token writes a uid there,
 * which approve and sign_out_others cut out again, while take and sign_out_others produce the two
 * kinds of token that sign_in_with_custom_token accepts. Each request checks offline_ before it
 * touches any state, so a call made offline changes nothing. The pending link, passwords, resets,
 * accounts and link requests are guarded by separate mutexes.
 */
#include "account/fake.hpp"

#include <array>
#include <thread>

#include <fmt/format.h>

#include "account/email.hpp"
#include "account/firebase.hpp"
#include "account/hex.hpp"
#include "account/loopback.hpp"
#include "base/random.hpp"

namespace account::fake {
namespace {

using backend::Session;
using backend::SignInError;
using link::LinkError;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUidPrefix = "fake-";
constexpr std::string_view kRefreshPrefix = "fake-refresh-";
constexpr std::string_view kIdTokenPrefix = "fake-id-token-";
constexpr std::string_view kCustomTokenPrefix = "fake-custom-token:";
constexpr std::string_view kReissuePrefix = "fake-reissue-token:";
// Contains characters that are not hex digits, so it cannot equal a code drawn by
// send_sign_in_link.
constexpr std::string_view kWrongCode = "wrong-code";
// The top-level domain "invalid" is reserved and never resolves, so no mail can reach such an
// address.
constexpr std::string_view kApproverDomain = "@device.invalid";

template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  std::array<std::uint8_t, N> bytes{};
  base::fill_random(bytes);
  return bytes;
}

template <std::size_t N>
std::string random_hex() {
  // N counts bytes, and each gives two digits: ten bytes make a uid suffix of twenty.
  return account::hex(random_bytes<N>());
}

template <std::size_t N>
std::string random_base64url() {
  return firebase::base64url(random_bytes<N>());
}

// Three random bytes as a big-endian number, modulo a million, six digits.
std::string random_code() {
  const auto b = random_bytes<3>();
  const std::uint32_t n = std::uint32_t{b[0]} << 16 | std::uint32_t{b[1]} << 8 | b[2];
  // Bytes 1, 2, 3 give 66051 and the code "066051"; the padding keeps the leading zero.
  return fmt::format("{:06}", n % 1'000'000);
}

}  // namespace

std::string approver_address(std::string_view uid) {
  return std::string(uid).append(kApproverDomain);
}

// ---- FakeAuth ---------------------------------------------------------------

FakeAuth::FakeAuth(std::chrono::milliseconds delay, threads::Starter start_thread)
    : delay_(delay), start_thread_(std::move(start_thread)) {}

void FakeAuth::set_link_mode(FakeLink mode) {
  std::lock_guard lock(link_mode_mutex_);
  // Read when a link is sent, so a change does not affect openers already started.
  link_mode_ = mode;
}

void FakeAuth::set_password(std::string email, std::string password) {
  std::lock_guard lock(passwords_mutex_);
  passwords_[std::move(email)] = std::move(password);
}

std::vector<std::string> FakeAuth::resets() const {
  std::lock_guard lock(resets_mutex_);
  return resets_;
}

std::optional<std::string> FakeAuth::address_of(std::string_view uid) const {
  std::lock_guard lock(accounts_mutex_);
  const auto it = accounts_.find(uid);
  if (it == accounts_.end()) return std::nullopt;
  return it->second;
}

Session FakeAuth::session_for(std::string uid, std::string email) {
  {
    std::lock_guard lock(accounts_mutex_);
    // Remembers the address by uid so that a reissue token can find it later. Both strings are
    // copied here because the return below moves them into the session.
    accounts_[uid] = email;
  }
  return Session{std::move(uid), std::move(email), std::string(kRefreshPrefix) + random_hex<16>()};
}

Session FakeAuth::new_session(std::string email) {
  // Draws a fresh uid each time, even for an address that signed in before; only a reissue token
  // keeps the uid.
  return session_for(std::string(kUidPrefix) + random_hex<10>(), std::move(email));
}

base::Result<void, SignInError> FakeAuth::send_sign_in_link(
    std::string_view email, const backend::LoopbackTarget& loopback) {
  if (offline_.load()) return base::Err{SignInError::Network};
  std::string code = random_hex<12>();
  {
    std::lock_guard lock(pending_mutex_);
    // Replaces an earlier pending link, so only the latest code can complete a sign-in. It is
    // stored before the opener starts, as the code may come back at once.
    pending_.emplace(std::string(email), code);
  }
  FakeLink mode;
  {
    std::lock_guard lock(link_mode_mutex_);
    mode = link_mode_;
  }
  if (mode == FakeLink::NotOpened) return base::ok;
  // Changes only the copy that goes into the URL; pending_ keeps the real code, so
  // complete_sign_in will find a mismatch.
  if (mode == FakeLink::OpenedWithWrongCode) code = kWrongCode;
  // The opener holds copies only: it may outlive this fake.
  const std::string url =
      fmt::format("http://127.0.0.1:{}/?state={}&oobCode={}", loopback.port, loopback.state, code);
  // An empty starter is caught by the && and ends in Unknown, like a thread that could not be
  // started.
  const bool started = start_thread_ && start_thread_("fake-sign-in-link", [url, delay = delay_] {
    std::this_thread::sleep_for(delay);
    (void)loopback::get(url);
  });
  if (!started) return base::Err{SignInError::Unknown};
  return base::ok;
}

base::Result<Session, SignInError> FakeAuth::complete_sign_in(std::string_view email,
                                                              std::string_view code) {
  if (offline_.load()) return base::Err{SignInError::Network};
  std::optional<std::pair<std::string, std::string>> pending;
  {
    std::lock_guard lock(pending_mutex_);
    // Takes the pending link out whatever the comparison below says: a code works once, and a
    // wrong attempt uses it up as well.
    pending = std::exchange(pending_, std::nullopt);
  }
  if (!pending || pending->first != email || pending->second != code) {
    return base::Err{SignInError::WrongLink};
  }
  return new_session(std::move(pending->first));
}

base::Result<Session, SignInError> FakeAuth::sign_in_with_password(std::string_view email,
                                                                   std::string_view password) {
  if (offline_.load()) return base::Err{SignInError::Network};
  {
    std::lock_guard lock(passwords_mutex_);
    const auto it = passwords_.find(email);
    // An unknown address and a wrong password get the same answer.
    if (it == passwords_.end() || it->second != password) {
      return base::Err{SignInError::WrongPassword};
    }
  }
  return new_session(std::string(email));
}

base::Result<void, SignInError> FakeAuth::send_password_reset(std::string_view email) {
  if (offline_.load()) return base::Err{SignInError::Network};
  std::lock_guard lock(resets_mutex_);
  resets_.emplace_back(email);
  return base::ok;
}

base::Result<Session, SignInError> FakeAuth::sign_in_with_custom_token(std::string_view token) {
  if (offline_.load()) return base::Err{SignInError::Network};
  if (token.starts_with(kReissuePrefix)) {
    const std::string_view uid = token.substr(kReissuePrefix.size());
    // address_of has released accounts_mutex_ by the time session_for locks it again. The new
    // session keeps the uid and address but gets a new refresh token.
    auto email = address_of(uid);
    if (!email) return base::Err{SignInError::WrongLink};
    return session_for(std::string(uid), std::move(*email));
  }
  if (token.starts_with(kCustomTokenPrefix)) {
    const std::string_view email = token.substr(kCustomTokenPrefix.size());
    // Text that is no address falls through to WrongLink. The addresses made by approver_address
    // pass this check.
    if (email::is_address(email)) return new_session(std::string(email));
  }
  return base::Err{SignInError::WrongLink};
}

base::Result<std::string, SignInError> FakeAuth::id_token(const Session& session) {
  if (offline_.load()) return base::Err{SignInError::Network};
  // Looks at the prefix alone, so a session with any refresh token of that form gets an id token.
  if (!session.refresh_token.starts_with(kRefreshPrefix)) {
    return base::Err{SignInError::SessionEnded};
  }
  return std::string(kIdTokenPrefix) + session.uid;
}

// ---- FakeLinkFunction -------------------------------------------------------

std::size_t FakeLinkFunction::requests() const {
  std::lock_guard lock(requests_mutex_);
  return requests_.size();
}

bool FakeLinkFunction::approve_pending(std::string_view email) {
  const auto now = Clock::now();
  std::lock_guard lock(requests_mutex_);
  FakeRequest* latest = nullptr;
  for (auto& [id, request] : requests_) {
    if (request.approved_email || request.deadline <= now) continue;
    // Picks the open request that expires last, which is the newest one when lifetimes are equal.
    // On equal deadlines the one met first stays.
    if (latest == nullptr || request.deadline > latest->deadline) latest = &request;
  }
  if (latest == nullptr) return false;
  latest->approved_email = std::string(email);
  return true;
}

base::Result<link::LinkStart, LinkError> FakeLinkFunction::start(link::ApprovedKind kind) {
  if (offline_.load()) return base::Err{LinkError::Network};
  link::LinkStart start;
  start.ticket = link::LinkTicket{random_base64url<16>(), random_base64url<32>()};
  start.code = random_code();
  // The caller gets a wall-clock time, but expiry is decided by the steady-clock deadline stored
  // below, so setting the system clock does not shorten or extend a request.
  start.expires_at_ms = link::wall_clock_ms() + static_cast<std::uint64_t>(lifetime_.count());
  std::lock_guard lock(requests_mutex_);
  requests_[start.ticket.id] =
      FakeRequest{start.ticket.secret, start.code, Clock::now() + lifetime_, kind, std::nullopt};
  return start;
}

base::Result<link::LinkPoll, LinkError> FakeLinkFunction::poll(const link::LinkTicket& ticket) {
  if (offline_.load()) return base::Err{LinkError::Network};
  std::lock_guard lock(requests_mutex_);
  const auto it = requests_.find(ticket.id);
  if (it == requests_.end()) return link::LinkPoll::ended();
  // The secret is compared before the deadline, so a caller with the wrong secret cannot cause the
  // erase below.
  if (it->second.secret != ticket.secret) return base::Err{LinkError::Refused};
  if (it->second.deadline <= Clock::now()) {
    // Expired requests are not swept: they stay in the map, and in the count of requests(), until
    // poll, take or cancel names them.
    requests_.erase(it);
    return link::LinkPoll::ended();
  }
  // Polling leaves an approved request in place, so the answer can be repeated until take removes
  // it.
  if (it->second.approved_email) return link::LinkPoll::approved(it->second.approved_email);
  return link::LinkPoll::pending();
}

base::Result<std::string, LinkError> FakeLinkFunction::take(const link::LinkTicket& ticket) {
  if (offline_.load()) return base::Err{LinkError::Network};
  std::lock_guard lock(requests_mutex_);
  const auto it = requests_.find(ticket.id);
  if (it == requests_.end()) return base::Err{LinkError::CodeExpired};
  if (it->second.secret != ticket.secret) return base::Err{LinkError::Refused};
  if (it->second.deadline <= Clock::now()) {
    requests_.erase(it);
    return base::Err{LinkError::CodeExpired};
  }
  if (!it->second.approved_email) return base::Err{LinkError::CodeUsed};
  // The token is built before the erase, which destroys the address it is copied from.
  std::string token = std::string(kCustomTokenPrefix) + *it->second.approved_email;
  requests_.erase(it);
  return token;
}

base::Result<void, LinkError> FakeLinkFunction::cancel(const link::LinkTicket& ticket) {
  if (offline_.load()) return base::Err{LinkError::Network};
  std::lock_guard lock(requests_mutex_);
  const auto it = requests_.find(ticket.id);
  // An unknown id counts as done, so cancelling twice, or after take, succeeds.
  if (it == requests_.end()) return base::ok;
  if (it->second.secret != ticket.secret) return base::Err{LinkError::Refused};
  requests_.erase(it);
  return base::ok;
}

base::Result<link::ApprovedKind, LinkError> FakeLinkFunction::approve(
    std::string_view id_token, const link::LinkApproval& approval) {
  if (offline_.load()) return base::Err{LinkError::Network};
  if (!id_token.starts_with(kIdTokenPrefix)) return base::Err{LinkError::Unauthenticated};
  const std::string email = approver_address(id_token.substr(kIdTokenPrefix.size()));
  const auto now = Clock::now();
  std::lock_guard lock(requests_mutex_);
  if (approval.kind() == link::LinkApproval::Kind::Code) {
    for (auto& [id, request] : requests_) {
      // Skips expired and approved requests instead of stopping at them, since another request may
      // have drawn the same six digits. A code that matches no open request is WrongCode, whatever
      // the reason.
      if (request.code != approval.digits() || request.deadline <= now || request.approved_email) {
        continue;
      }
      request.approved_email = email;
      return request.kind;
    }
    return base::Err{LinkError::WrongCode};
  }
  const auto it = requests_.find(approval.ticket().id);
  // Unlike poll, gives an unknown id and a wrong secret the same answer. Only a matching ticket
  // learns whether its request has expired or was already approved.
  if (it == requests_.end() || it->second.secret != approval.ticket().secret) {
    return base::Err{LinkError::WrongCode};
  }
  if (it->second.deadline <= now) return base::Err{LinkError::CodeExpired};
  if (it->second.approved_email) return base::Err{LinkError::CodeUsed};
  it->second.approved_email = email;
  return it->second.kind;
}

base::Result<std::string, LinkError> FakeLinkFunction::sign_out_others(
    std::string_view id_token, const transport::secure::keys::PublicKey&) {
  if (offline_.load()) return base::Err{LinkError::Network};
  if (!id_token.starts_with(kIdTokenPrefix)) return base::Err{LinkError::Unauthenticated};
  others_signed_out_.store(true);
  // Carries the uid over: "fake-id-token-fake-ab" yields "fake-reissue-token:fake-ab", which
  // sign_in_with_custom_token turns into a session for the same uid.
  return std::string(kReissuePrefix).append(id_token.substr(kIdTokenPrefix.size()));
}

}  // namespace account::fake
