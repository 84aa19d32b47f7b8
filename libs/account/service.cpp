#include "account/service.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "account/email.hpp"
#include "base/secret.hpp"

namespace account::service {

using Clock = std::chrono::steady_clock;
using backend::Session;
using backend::SignInError;
using link::LinkError;
using link::LinkTicket;
using state::Status;
using StatusKind = state::Status::Kind;

namespace {

constexpr std::string_view kSendingReset = "sendingReset";
constexpr std::string_view kResetSent = "resetSent";
constexpr std::string_view kApproving = "approving";
constexpr std::string_view kComputerApproved = "computerApproved";
constexpr std::string_view kDeviceApproved = "deviceApproved";
constexpr std::string_view kSigningOutOthers = "signingOutOthers";
constexpr std::string_view kOthersSignedOut = "othersSignedOut";
constexpr std::string_view kLinkTimedOut = "linkTimedOut";

// A code's expiry further off than this is as good as never: it keeps the
// deadline on the steady clock from overflowing.
constexpr std::chrono::milliseconds kFarthestExpiry = std::chrono::hours(24 * 365 * 10);

}  // namespace

// What the requests and their workers share, behind the state lock.
struct Shared {
  Status status;
  // A SignInError or LinkError word, or kLinkTimedOut. Words are constants
  // that outlive every thread, so the state holds views of them.
  std::optional<std::string_view> error;
  std::optional<std::string_view> notice;
  // Every request that replaces the attempt bumps it; a worker whose value
  // differs drops its result.
  std::uint64_t attempt = 0;
  bool stopping = false;
};

struct Inner {
  explicit Inner(ServiceConfig c) : config(std::move(c)) {}

  const ServiceConfig config;

  mutable std::mutex state_mutex;
  Shared shared;                 // guarded by state_mutex
  std::condition_variable wake;  // used with state_mutex; link waits sleep on it

  // Serialises notifications; never taken under state_mutex.
  std::mutex notify_mutex;
  std::mutex listeners_mutex;
  std::vector<std::shared_ptr<const std::function<void()>>> listeners;  // guarded by listeners_mutex
};

namespace {

using InnerPtr = std::shared_ptr<Inner>;
using Lock = std::unique_lock<std::mutex>;

void log(const Inner& inner, std::string_view message) {
  if (inner.config.log) inner.config.log(fmt::format("account: {}", message));
}

void notify(Inner& inner) {
  std::lock_guard serial(inner.notify_mutex);
  std::vector<std::shared_ptr<const std::function<void()>>> listeners;
  {
    std::lock_guard lock(inner.listeners_mutex);
    listeners = inner.listeners;
  }
  for (const auto& listener : listeners) (*listener)();
}

bool start_thread(const Inner& inner, std::string_view name, std::function<void()> body) {
  return inner.config.start_thread && inner.config.start_thread(name, std::move(body));
}

bool stale(const Shared& s, std::uint64_t attempt) { return s.attempt != attempt || s.stopping; }

// Under the state lock: makes every earlier worker stale, clears the words,
// and takes out the ticket of a shown or approved code for giving up. The
// caller sets the new status.
std::optional<LinkTicket> leave_link(Shared& s) {
  ++s.attempt;
  s.error.reset();
  s.notice.reset();
  if (const LinkTicket* ticket = s.status.ticket()) return *ticket;
  return std::nullopt;
}

// Outside the lock: cancels a code at the link function, on a thread nobody
// waits for. A ticket no thread can be started for is dropped.
void give_up(const InnerPtr& inner, std::optional<LinkTicket> ticket) {
  if (!ticket) return;
  start_thread(*inner, "account-link-cancel", [inner, ticket = std::move(*ticket)] {
    auto cancelled = inner->config.link->cancel(ticket);
    if (!cancelled) {
      log(*inner, fmt::format("the shown code was not cancelled ({})", link::word(cancelled.error())));
    }
  });
}

// Under the state lock: writes the stored account. The failure's line, which
// the caller logs once the lock is released.
std::optional<std::string> save(const Inner& inner, const Session* session) {
  state::Stored stored;
  if (session != nullptr) stored.account = state::StoredSession::from(*session);
  auto saved = inner.config.storage->save(state::Stored::to_bytes(stored));
  if (saved) return std::nullopt;
  return fmt::format("the account could not be stored: {}", saved.error().text());
}

void log_if(const Inner& inner, const std::optional<std::string>& line) {
  if (line) log(inner, *line);
}

// A worker's failure: signed out with the word, when its attempt is current.
void end_attempt(Inner& inner, std::uint64_t attempt, std::string_view word) {
  {
    std::lock_guard lock(inner.state_mutex);
    Shared& s = inner.shared;
    if (s.attempt != attempt) return;
    s.status = Status::signed_out();
    s.error = word;
    s.notice.reset();
  }
  notify(inner);
}

// A worker's session: signed in and saved, when its attempt is current;
// otherwise the session is dropped unsaved.
void finish_sign_in(Inner& inner, std::uint64_t attempt, Session session) {
  std::optional<std::string> save_failure;
  {
    std::lock_guard lock(inner.state_mutex);
    Shared& s = inner.shared;
    if (s.attempt != attempt) return;
    s.status = Status::signed_in(std::move(session));
    s.error.reset();
    s.notice.reset();
    save_failure = save(inner, s.status.session());
  }
  log_if(inner, save_failure);
  log(inner, "signed in");
  inner.wake.notify_all();
  notify(inner);
}

// A link operation's failure when an id token could not be had.
LinkError link_error_of_id_token(SignInError e) {
  switch (e) {
    case SignInError::Network: return LinkError::Network;
    case SignInError::SessionEnded: return LinkError::Unauthenticated;
    default: return LinkError::Error;
  }
}

// ---- Workers ----------------------------------------------------------------

// "account-sign-in": the e-mail link, through the loopback listener.
void sign_in(const InnerPtr& inner, std::uint64_t attempt, const std::string& email,
             const loopback::AnswerPages& pages) {
  Inner& in = *inner;
  auto listener = loopback::Loopback::bind(in.config.client_limit);
  if (!listener) {
    log(in, fmt::format("the sign-in callback could not listen: {}", listener.error().text));
    end_attempt(in, attempt, backend::word(SignInError::Unknown));
    return;
  }
  auto sent = in.config.auth->send_sign_in_link(email, listener->target());
  if (!sent) {
    log(in, fmt::format("the sign-in link was not sent ({})", backend::word(sent.error())));
    listener->close();
    end_attempt(in, attempt, backend::word(sent.error()));
    return;
  }
  {
    std::lock_guard lock(in.state_mutex);
    if (in.shared.attempt != attempt) return;  // the listener closes with it
    in.shared.status = Status::link_sent(email);
  }
  log(in, fmt::format("a sign-in link was sent; waiting on port {}", listener->port()));
  notify(in);

  const auto stop = [&in, attempt] {
    std::lock_guard lock(in.state_mutex);
    return stale(in.shared, attempt);
  };
  auto code = listener->wait(Clock::now() + in.config.link_wait, stop, pages);
  listener->close();
  if (code) {
    auto session = in.config.auth->complete_sign_in(email, *code);
    if (!session) {
      log(in, fmt::format("the sign-in link was refused ({})", backend::word(session.error())));
      end_attempt(in, attempt, backend::word(session.error()));
      return;
    }
    finish_sign_in(in, attempt, std::move(*session));
    return;
  }
  switch (code.error().kind) {
    case loopback::WaitError::Kind::TimedOut:
      log(in, "the sign-in link was not opened in time");
      end_attempt(in, attempt, kLinkTimedOut);
      return;
    case loopback::WaitError::Kind::Stopped: return;
    case loopback::WaitError::Kind::Failed:
      log(in, fmt::format("the sign-in callback failed: {}", code.error().text()));
      end_attempt(in, attempt, backend::word(SignInError::Unknown));
      return;
  }
}

// "account-password".
void password_sign_in(Inner& in, std::uint64_t attempt, const std::string& email,
                           const base::SecretBytes& password) {
  auto session = in.config.auth->sign_in_with_password(
      email, std::string_view(reinterpret_cast<const char*>(password.data()), password.size()));
  if (!session) {
    log(in, fmt::format("the password sign-in was refused ({})", backend::word(session.error())));
    end_attempt(in, attempt, backend::word(session.error()));
    return;
  }
  finish_sign_in(in, attempt, std::move(*session));
}

// "account-reset": its result counts only while nothing replaced its notice.
void ask_for_reset(Inner& in, const std::string& email) {
  auto sent = in.config.auth->send_password_reset(email);
  {
    std::lock_guard lock(in.state_mutex);
    Shared& s = in.shared;
    if (s.notice != kSendingReset) return;
    if (sent) {
      s.notice = kResetSent;
    } else {
      s.notice.reset();
      s.error = backend::word(sent.error());
    }
  }
  log(in, "a password reset was asked for");
  notify(in);
}

// "account-sign-out-others": a new session for this computer, the others ended.
void sign_out_others(Inner& in, std::uint64_t attempt, const Session& session) {
  std::optional<LinkError> failure;
  std::optional<Session> fresh;
  if (auto id_token = in.config.auth->id_token(session); !id_token) {
    failure = link_error_of_id_token(id_token.error());
  } else if (auto token = in.config.link->sign_out_others(*id_token, in.config.computer_key);
             !token) {
    failure = token.error();
  } else if (auto signed_in = in.config.auth->sign_in_with_custom_token(*token); !signed_in) {
    failure = signed_in.error() == SignInError::Network ? LinkError::Network : LinkError::Error;
  } else {
    fresh = std::move(*signed_in);
  }
  std::optional<std::string> save_failure;
  {
    std::lock_guard lock(in.state_mutex);
    Shared& s = in.shared;
    if (s.attempt != attempt) return;
    if (failure) {
      s.notice.reset();
      s.error = link::word(*failure);
    } else {
      s.status = Status::signed_in(std::move(*fresh));
      s.notice = kOthersSignedOut;
      save_failure = save(in, s.status.session());
    }
  }
  log_if(in, save_failure);
  log(in, failure ? fmt::format("signing the other devices out failed ({})", link::word(*failure))
                  : std::string("the other devices were signed out"));
  in.wake.notify_all();
  notify(in);
}

// Waiting for the confirmation of an approved code; the confirmation itself
// (or any other change of the attempt) ends the wait quietly.
void answer_in_time(const InnerPtr& inner, std::uint64_t attempt, const LinkTicket& ticket) {
  Inner& in = *inner;
  const auto deadline = Clock::now() + kConfirmPolls * in.config.poll_interval;
  {
    Lock lock(in.state_mutex);
    Shared& s = in.shared;
    const bool moved_on = in.wake.wait_until(lock, deadline, [&] {
      return stale(s, attempt) || s.status.kind() != StatusKind::LinkApproved;
    });
    if (moved_on) return;
    // Ended under the same lock that saw it unanswered, so a confirmation
    // cannot slip in between and sign in on a ticket given up here.
    s.status = Status::signed_out();
    s.error = link::word(LinkError::CodeExpired);
    s.notice.reset();
  }
  log(in, "the approval was not answered in time");
  give_up(inner, ticket);
  notify(in);
}

// "account-link": shows a code and waits for a signed-in device to approve it.
void wait_for_approval(const InnerPtr& inner, std::uint64_t attempt) {
  Inner& in = *inner;
  auto started = in.config.link->start(link::ApprovedKind::Computer);
  if (!started) {
    log(in, fmt::format("no code to show ({})", link::word(started.error())));
    end_attempt(in, attempt, link::word(started.error()));
    return;
  }
  const std::uint64_t now_ms = link::wall_clock_ms();
  const std::uint64_t left_ms = started->expires_at_ms > now_ms ? started->expires_at_ms - now_ms : 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::min<std::uint64_t>(
                                           left_ms, kFarthestExpiry.count()));
  const LinkTicket ticket = started->ticket;
  {
    Lock lock(in.state_mutex);
    if (stale(in.shared, attempt)) {
      lock.unlock();
      give_up(inner, ticket);
      return;
    }
    in.shared.status = Status::link_shown(std::move(*started));
  }
  log(in, "a code is shown; waiting for a signed-in device");
  notify(in);

  for (;;) {
    {
      Lock lock(in.state_mutex);
      const auto wake_at = std::min(Clock::now() + in.config.poll_interval, deadline);
      // A request that replaced the attempt has given the ticket up itself.
      if (in.wake.wait_until(lock, wake_at, [&] { return stale(in.shared, attempt); })) return;
    }
    auto polled = in.config.link->poll(ticket);
    if (!polled) {
      const LinkError e = polled.error();
      if (e == LinkError::Refused || e == LinkError::NotConfigured) {
        log(in, fmt::format("the shown code was refused ({})", link::word(e)));
        end_attempt(in, attempt, link::word(e));
        return;
      }
      // A single failed poll is not reported; the code's expiry decides.
    } else if (polled->kind == link::LinkPoll::Kind::Ended) {
      log(in, "the shown code ended");
      end_attempt(in, attempt, link::word(LinkError::CodeExpired));
      return;
    } else if (polled->kind == link::LinkPoll::Kind::Approved) {
      {
        std::lock_guard lock(in.state_mutex);
        if (in.shared.attempt != attempt) return;
        in.shared.status = Status::link_approved(ticket, std::move(polled->email));
      }
      log(in, "a signed-in device approved the code");
      notify(in);
      answer_in_time(inner, attempt, ticket);
      return;
    }
    if (Clock::now() >= deadline) {
      log(in, "the shown code ended");
      end_attempt(in, attempt, link::word(LinkError::CodeExpired));
      return;
    }
  }
}

// "account-custom-token": takes the approved code's token and signs in.
void confirm(Inner& in, std::uint64_t attempt, const LinkTicket& ticket) {
  auto token = in.config.link->take(ticket);
  if (!token) {
    log(in, fmt::format("the approval was not handed over ({})", link::word(token.error())));
    end_attempt(in, attempt, link::word(token.error()));
    return;
  }
  auto session = in.config.auth->sign_in_with_custom_token(*token);
  if (!session) {
    const SignInError e = session.error();
    log(in, fmt::format("the approval did not sign in ({})", backend::word(e)));
    // A token the backend does not know means the approval is gone.
    end_attempt(in, attempt,
                e == SignInError::WrongLink ? link::word(LinkError::CodeExpired) : backend::word(e));
    return;
  }
  finish_sign_in(in, attempt, std::move(*session));
}

// "account-approve": approves another device's code or ticket.
void approve(Inner& in, std::uint64_t attempt, const Session& session,
             const link::LinkApproval& approval) {
  base::Result<link::ApprovedKind, LinkError> outcome = base::Err{LinkError::Error};
  if (auto id_token = in.config.auth->id_token(session); !id_token) {
    outcome = base::Err{link_error_of_id_token(id_token.error())};
  } else {
    outcome = in.config.link->approve(*id_token, approval);
  }
  {
    std::lock_guard lock(in.state_mutex);
    Shared& s = in.shared;
    if (s.attempt != attempt) return;
    if (!outcome) {
      s.notice.reset();
      s.error = link::word(outcome.error());
    } else {
      s.notice = *outcome == link::ApprovedKind::Computer ? kComputerApproved : kDeviceApproved;
    }
  }
  if (!outcome) {
    log(in, fmt::format("the approval failed ({})", link::word(outcome.error())));
  } else {
    log(in, fmt::format("signed a {} in",
                        *outcome == link::ApprovedKind::Computer ? "computer" : "device"));
  }
  notify(in);
}

// A request's fallback when its worker did not start: clears the notice it
// set and shows the word. Notified, so nothing stays shown as busy.
void worker_missing(Inner& in, std::string_view word) {
  {
    std::lock_guard lock(in.state_mutex);
    in.shared.notice.reset();
    in.shared.error = word;
  }
  notify(in);
}

// The sign-in requests that replace the attempt. Refused with 7 by a backend
// that is not configured, with 8 while signed in, then with `refusal` (its
// word shown and notified) when there is one. Otherwise the link is left, the
// status set and notified, and `work` started on the thread `name` with the
// new attempt; a thread that does not start ends the attempt with "unknown"
// and answers 8, after logging `no_thread_line` when one is given.
std::uint8_t replace_attempt(const InnerPtr& inner, std::optional<SignInError> refusal,
                             Status status, std::string_view name,
                             std::function<void(std::uint64_t)> work,
                             std::string_view no_thread_line = {}) {
  Inner& in = *inner;
  if (in.config.auth->kind() == backend::BackendKind::NotConfigured) {
    return backend::code(SignInError::NotConfigured);
  }
  std::optional<LinkTicket> ticket;
  std::uint64_t attempt = 0;
  {
    Lock lock(in.state_mutex);
    Shared& s = in.shared;
    if (s.status.kind() == StatusKind::SignedIn) return backend::code(SignInError::Unknown);
    if (refusal) {
      s.error = backend::word(*refusal);
      lock.unlock();
      notify(in);
      return backend::code(*refusal);
    }
    ticket = leave_link(s);
    s.status = std::move(status);
    attempt = s.attempt;
  }
  give_up(inner, std::move(ticket));
  notify(in);
  if (!start_thread(in, name, [work = std::move(work), attempt] { work(attempt); })) {
    if (!no_thread_line.empty()) log(in, no_thread_line);
    end_attempt(in, attempt, backend::word(SignInError::Unknown));
    return backend::code(SignInError::Unknown);
  }
  return backend::kSuccess;
}

// The link requests made for the signed-in session: refused with 5 unless
// signed in; otherwise the error cleared, `notice` shown and notified, and
// `work` started on the thread `name` with the current attempt and a copy of
// the session. A thread that does not start shows "error" and answers 9.
std::uint8_t for_this_session(const InnerPtr& inner, std::string_view notice,
                              std::string_view name,
                              std::function<void(std::uint64_t, const Session&)> work) {
  Inner& in = *inner;
  Session session;
  std::uint64_t attempt = 0;
  {
    std::lock_guard lock(in.state_mutex);
    Shared& s = in.shared;
    if (s.status.kind() != StatusKind::SignedIn) return link::code(LinkError::Unauthenticated);
    session = *s.status.session();
    s.error.reset();
    s.notice = notice;
    attempt = s.attempt;
  }
  notify(in);
  const bool started =
      start_thread(in, name, [work = std::move(work), attempt, session = std::move(session)] {
        work(attempt, session);
      });
  if (!started) {
    worker_missing(in, link::word(LinkError::Error));
    return link::code(LinkError::Error);
  }
  return backend::kSuccess;
}


}  // namespace

// ---- The handle ---------------------------------------------------------------

AccountService AccountService::start(ServiceConfig config) {
  auto inner = std::make_shared<Inner>(std::move(config));
  auto loaded = inner->config.storage->load();
  if (!loaded) {
    log(*inner, fmt::format("the stored account could not be read ({}): signed out",
                            loaded.error().text()));
  } else if (*loaded) {
    if (auto session = state::Stored::parse(**loaded)) {
      inner->shared.status = Status::signed_in(std::move(*session));
    }
  }
  return AccountService(std::move(inner));
}

AccountService& AccountService::operator=(AccountService&& other) noexcept {
  if (this != &other) {
    if (inner_) stop();
    inner_ = std::move(other.inner_);
  }
  return *this;
}

AccountService::~AccountService() {
  if (inner_) stop();
}

void AccountService::on_change(std::function<void()> listener) {
  auto shared = std::make_shared<const std::function<void()>>(std::move(listener));
  std::lock_guard lock(inner_->listeners_mutex);
  inner_->listeners.push_back(std::move(shared));
}

state::AccountView AccountService::view() const {
  const backend::BackendKind kind = inner_->config.auth->kind();
  std::lock_guard lock(inner_->state_mutex);
  const Shared& s = inner_->shared;
  return state::AccountView::of(kind, s.status, s.error, s.notice);
}

std::uint8_t AccountService::send_link(std::string_view email, loopback::AnswerPages pages) {
  std::string address = email::normalized(email);
  const auto refusal =
      email::is_address(email) ? std::nullopt : std::optional(SignInError::InvalidEmail);
  return replace_attempt(
      inner_, refusal, Status::sending(address), "account-sign-in",
      [inner = inner_, address, pages = std::move(pages)](std::uint64_t attempt) {
        sign_in(inner, attempt, address, pages);
      },
      "the sign-in thread did not start");
}

std::uint8_t AccountService::sign_in_with_password(std::string_view email,
                                                   std::string_view password) {
  std::string address = email::normalized(email);
  const auto refusal = !email::is_address(email) ? std::optional(SignInError::InvalidEmail)
                       : password.empty()        ? std::optional(SignInError::WrongPassword)
                                                 : std::nullopt;
  // Kept as it was typed (blanks are part of a password), in memory that is
  // wiped when the worker lets it go.
  base::SecretBytes secret(password.begin(), password.end());
  return replace_attempt(inner_, refusal, Status::signing_in(address), "account-password",
                         [inner = inner_, address, secret = std::move(secret)](std::uint64_t attempt) {
                           password_sign_in(*inner, attempt, address, secret);
                         });
}

std::uint8_t AccountService::send_password_reset(std::string_view email) {
  Inner& in = *inner_;
  if (in.config.auth->kind() == backend::BackendKind::NotConfigured) {
    return backend::code(SignInError::NotConfigured);
  }
  std::string address = email::normalized(email);
  const bool is_address = email::is_address(email);
  {
    std::lock_guard lock(in.state_mutex);
    Shared& s = in.shared;
    if (!is_address) {
      s.error = backend::word(SignInError::InvalidEmail);
    } else {
      s.error.reset();
      s.notice = kSendingReset;
    }
  }
  notify(in);
  if (!is_address) return backend::code(SignInError::InvalidEmail);
  const bool started =
      start_thread(in, "account-reset", [inner = inner_, address = std::move(address)] {
        ask_for_reset(*inner, address);
      });
  if (!started) {
    worker_missing(in, backend::word(SignInError::Unknown));
    return backend::code(SignInError::Unknown);
  }
  return backend::kSuccess;
}

std::uint8_t AccountService::start_link() {
  return replace_attempt(inner_, std::nullopt, Status::link_starting(), "account-link",
                         [inner = inner_](std::uint64_t attempt) {
                           wait_for_approval(inner, attempt);
                         });
}

std::uint8_t AccountService::confirm_link() {
  Inner& in = *inner_;
  LinkTicket ticket;
  std::uint64_t attempt = 0;
  {
    std::lock_guard lock(in.state_mutex);
    Shared& s = in.shared;
    if (s.status.kind() != StatusKind::LinkApproved) return backend::code(SignInError::Unknown);
    ticket = *s.status.ticket();
    s.status = Status::signing_in(s.status.email());
    s.error.reset();
    attempt = s.attempt;
  }
  notify(in);
  const bool started =
      start_thread(in, "account-custom-token", [inner = inner_, attempt, ticket = std::move(ticket)] {
        confirm(*inner, attempt, ticket);
      });
  if (!started) {
    end_attempt(in, attempt, backend::word(SignInError::Unknown));
    return backend::code(SignInError::Unknown);
  }
  return backend::kSuccess;
}

std::uint8_t AccountService::approve_link(std::string_view text) {
  std::optional<link::LinkApproval> approval = link::LinkApproval::parse(text);
  if (!approval) {
    {
      std::lock_guard lock(inner_->state_mutex);
      inner_->shared.error = link::word(LinkError::WrongCode);
    }
    notify(*inner_);
    return link::code(LinkError::WrongCode);
  }
  return for_this_session(inner_, kApproving, "account-approve",
                          [inner = inner_, approval = std::move(*approval)](
                              std::uint64_t attempt, const Session& session) {
                            approve(*inner, attempt, session, approval);
                          });
}

std::uint8_t AccountService::sign_out_other_devices() {
  return for_this_session(inner_, kSigningOutOthers, "account-sign-out-others",
                          [inner = inner_](std::uint64_t attempt, const Session& session) {
                            sign_out_others(*inner, attempt, session);
                          });
}

void AccountService::cancel_link() {
  Inner& in = *inner_;
  std::optional<LinkTicket> ticket;
  {
    std::lock_guard lock(in.state_mutex);
    Shared& s = in.shared;
    switch (s.status.kind()) {
      case StatusKind::Sending:
      case StatusKind::LinkSent:
      case StatusKind::LinkStarting:
      case StatusKind::LinkShown:
      case StatusKind::LinkApproved: break;
      case StatusKind::SignedOut:
      case StatusKind::SigningIn:
      case StatusKind::SignedIn: return;
    }
    ticket = leave_link(s);
    s.status = Status::signed_out();
  }
  give_up(inner_, std::move(ticket));
  log(in, "the sign-in was cancelled");
  notify(in);
}

void AccountService::sign_out() {
  Inner& in = *inner_;
  std::optional<LinkTicket> ticket;
  std::optional<std::string> save_failure;
  {
    std::lock_guard lock(in.state_mutex);
    Shared& s = in.shared;
    ticket = leave_link(s);
    s.status = Status::signed_out();
    save_failure = save(in, nullptr);
  }
  log_if(in, save_failure);
  give_up(inner_, std::move(ticket));
  log(in, "signed out");
  notify(in);
}

void AccountService::stop() {
  {
    std::lock_guard lock(inner_->state_mutex);
    inner_->shared.stopping = true;
    ++inner_->shared.attempt;
  }
  inner_->wake.notify_all();
}

}  // namespace account::service
