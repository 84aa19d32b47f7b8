#pragma once
// The device link's side of the backend: a code or ticket shown on one device
// and approved from another. The records that cross `LinkFunction`, its
// failure kinds with their words, and the web address the QR text begins with.
//
// A `LinkFunction` is shared between the account service's worker threads and
// the thread that cancels a link; implementations synchronise their own state.
// Failures cross it only as a `LinkError`, never as text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "transport/secure/keys.hpp"

namespace account::link {

// The product web site's link page; the QR text is this, the ticket's id, "."
// and its secret. The page keeps the same host in its web-address module.
inline constexpr std::string_view kLinkPagePrefix = "https://kivora.example/link#";

// Why a link operation failed. The value is the code that travels in an answer
// byte; success travels as 255 (`account::backend::kSuccess`).
enum class LinkError : std::uint8_t {
  Network = 0,
  RateLimited = 1,
  WrongCode = 2,
  CodeExpired = 3,
  CodeUsed = 4,
  Unauthenticated = 5,
  EmailUnverified = 6,
  Refused = 7,
  NotConfigured = 8,
  Error = 9,
};

// The words the account view and the page show, indexed by code.
inline constexpr std::array<std::string_view, 10> kLinkErrorWords{
    "network",         "rateLimited",     "wrongCode", "codeExpired",   "codeUsed",
    "unauthenticated", "emailUnverified", "refused",   "notConfigured", "error",
};

constexpr std::uint8_t code(LinkError e) { return static_cast<std::uint8_t>(e); }
constexpr std::string_view word(LinkError e) { return kLinkErrorWords[code(e)]; }

// What a successful approval signed in. The service asks for computers only.
enum class ApprovedKind : std::uint8_t { Device = 0, Computer = 1 };

// One device-link attempt: `id` is 16 random bytes and `secret` 32, both
// base64url without padding (22 and 43 characters).
struct LinkTicket {
  std::string id;
  std::string secret;

  // The ticket of a QR text or pasted link: trimmed of white space, the link
  // page's prefix taken off when it starts the text (exact bytes, case
  // included), then id "." secret, each canonical base64url of 16 and 32
  // bytes. Nothing for anything else.
  static std::optional<LinkTicket> from_qr(std::string_view text);

  bool operator==(const LinkTicket&) const = default;
};

// Whether `text` is base64url of exactly `length` bytes in its one canonical
// form (encoding the bytes again gives the text back): no padding, no spare
// bits set in the last character, no other character.
bool canonical(std::string_view text, std::size_t length);

// What starting a link yields: the ticket, the six digits to show (leading
// zeros kept) and when they stop being valid, in Unix-epoch milliseconds.
struct LinkStart {
  LinkTicket ticket;
  std::string code;
  std::uint64_t expires_at_ms = 0;

  bool operator==(const LinkStart&) const = default;
};

// The wall clock in the unit of `expires_at_ms`; 0 before 1970.
std::uint64_t wall_clock_ms();

// What a signed-in device submits to approve another: six digits or a ticket.
class LinkApproval {
 public:
  enum class Kind : std::uint8_t { Code, Ticket };

  static LinkApproval code(std::string digits) {
    LinkApproval a(Kind::Code);
    a.code_ = std::move(digits);
    return a;
  }
  static LinkApproval ticket(LinkTicket ticket) {
    LinkApproval a(Kind::Ticket);
    a.ticket_ = std::move(ticket);
    return a;
  }

  // What a user entered: six ASCII digits once every white-space character
  // and "-" is taken out give a Code; otherwise the text as entered must be a
  // ticket (LinkTicket::from_qr). Nothing for anything else.
  static std::optional<LinkApproval> parse(std::string_view text);

  Kind kind() const { return kind_; }
  // The digits of a Code (empty for a Ticket).
  const std::string& digits() const { return code_; }
  // The ticket of a Ticket (empty texts for a Code).
  const LinkTicket& ticket() const { return ticket_; }

  bool operator==(const LinkApproval&) const = default;

 private:
  explicit LinkApproval(Kind kind) : kind_(kind) {}

  // Plain fields rather than a variant: g++ 12 misreads variant moves as
  // reads of uninitialised memory.
  Kind kind_;
  std::string code_;
  LinkTicket ticket_;
};

// A shown code as the backend reports it: not yet approved, ended (unknown to
// the backend or expired), or approved, with the approving account's address
// when the backend gives one.
struct LinkPoll {
  enum class Kind : std::uint8_t { Pending, Ended, Approved };

  static LinkPoll pending() { return {Kind::Pending, std::nullopt}; }
  static LinkPoll ended() { return {Kind::Ended, std::nullopt}; }
  static LinkPoll approved(std::optional<std::string> email) {
    return {Kind::Approved, std::move(email)};
  }

  Kind kind = Kind::Pending;
  std::optional<std::string> email;  // Approved only

  bool operator==(const LinkPoll&) const = default;
};

// The link function of an identity backend. Every operation may block on the
// network; the service calls them on worker threads only.
class LinkFunction {
 public:
  virtual ~LinkFunction() = default;

  // Begins a link for a device of `kind`.
  virtual base::Result<LinkStart, LinkError> start(ApprovedKind kind) = 0;
  virtual base::Result<LinkPoll, LinkError> poll(const LinkTicket& ticket) = 0;
  // Once approved: the one-time custom token that signs this computer in.
  virtual base::Result<std::string, LinkError> take(const LinkTicket& ticket) = 0;
  // Withdraws the attempt.
  virtual base::Result<void, LinkError> cancel(const LinkTicket& ticket) = 0;
  // From a signed-in device: approves the attempt the approval names, and
  // answers what kind of device that attempt was for.
  virtual base::Result<ApprovedKind, LinkError> approve(std::string_view id_token,
                                                        const LinkApproval& approval) = 0;
  // Ends every other session of the account; the custom token that signs
  // this computer, whose host identity key is `computer_key`, in again.
  virtual base::Result<std::string, LinkError> sign_out_others(
      std::string_view id_token, const transport::secure::keys::PublicKey& computer_key) = 0;
};

}  // namespace account::link
