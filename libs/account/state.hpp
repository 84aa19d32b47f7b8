#pragma once
// The account's state as it is kept and as it is shown: the stored session
// with its byte format and storages, the service's status, and the account
// view the window's page draws.
//
// A Storage is shared between threads. Records here are plain values: the
// service copies them out of its state under its lock, so a view stays valid
// after the lock is released.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "account/backend.hpp"
#include "account/link.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"

namespace account::state {

// ---- Stored session -------------------------------------------------------

// The stored form of a backend::Session, field by field.
struct StoredSession {
  std::string uid;
  std::string email;
  std::string refresh_token;

  static StoredSession from(const backend::Session& session);

  bool operator==(const StoredSession&) const = default;
};

// The stored account. Its bytes are compact UTF-8 JSON:
//   signed in:  {"account":{"uid":"…","email":"…","refreshToken":"…"}}
//   signed out: {"account":null}
struct Stored {
  std::optional<StoredSession> account;

  // Cannot fail.
  static base::Bytes to_bytes(const Stored& stored);

  // The session in the bytes, or none: for no session, for content that is
  // not readable (not JSON, not an object, "account" neither null nor an
  // object, a member of it missing or not a string, a key given twice in
  // either object, text after the value), and for a session whose uid or
  // refresh token is empty or whose e-mail is no address. Other keys are
  // ignored.
  static std::optional<backend::Session> parse(base::ByteSpan bytes);

  bool operator==(const Stored&) const = default;
};

// A storage's failure; its text goes into the service's log line.
struct StorageError {
  std::string message;

  const std::string& text() const { return message; }
  bool operator==(const StorageError&) const = default;
};

// Where the stored account lives between starts of the service. The bytes
// hold the refresh token: a storage that keeps them beyond the process keeps
// them in the platform's protected store.
class Storage {
 public:
  virtual ~Storage() = default;

  // The bytes last saved; none when nothing was ever saved.
  virtual base::Result<std::optional<base::Bytes>, StorageError> load() = 0;
  // Replaces the stored bytes.
  virtual base::Result<void, StorageError> save(base::ByteSpan bytes) = 0;
};

// Keeps the bytes for the life of the process; never fails. Any thread.
class MemoryStorage final : public Storage {
 public:
  base::Result<std::optional<base::Bytes>, StorageError> load() override;
  base::Result<void, StorageError> save(base::ByteSpan bytes) override;

 private:
  std::mutex mutex_;
  std::optional<base::Bytes> bytes_;  // guarded by mutex_
};

// ---- Status ---------------------------------------------------------------

// Where the account service stands, with what each step carries.
class Status {
 public:
  enum class Kind : std::uint8_t {
    SignedOut,
    Sending,       // an e-mail link is being asked for `email`
    LinkSent,      // the link went to `email`; its opening is awaited
    SigningIn,     // a sign-in is in flight, for `email` when known
    LinkStarting,  // a device-link code is being asked for
    LinkShown,     // the code of `link_start` is on screen
    LinkApproved,  // a signed-in device approved `ticket`, from `email` when known
    SignedIn,      // `session`
  };

  Status() = default;  // SignedOut
  static Status signed_out() { return Status(); }
  static Status sending(std::string email);
  static Status link_sent(std::string email);
  static Status signing_in(std::optional<std::string> email);
  static Status link_starting();
  static Status link_shown(link::LinkStart start);
  static Status link_approved(link::LinkTicket ticket, std::optional<std::string> email);
  static Status signed_in(backend::Session session);

  Kind kind() const { return kind_; }
  // The address Sending, LinkSent, SigningIn and LinkApproved carry.
  const std::optional<std::string>& email() const { return email_; }
  // The shown code of LinkShown; none otherwise.
  const link::LinkStart* link_start() const;
  // The ticket of LinkShown and LinkApproved; none otherwise.
  const link::LinkTicket* ticket() const;
  // The session of SignedIn; none otherwise.
  const backend::Session* session() const;

  // The address the account view shows with this status.
  std::optional<std::string> shown_email() const;

  bool operator==(const Status&) const = default;

 private:
  explicit Status(Kind kind) : kind_(kind) {}

  // Plain fields rather than a variant: g++ 12 misreads variant moves as
  // reads of uninitialised memory. Fields a kind does not carry stay empty.
  Kind kind_ = Kind::SignedOut;
  std::optional<std::string> email_;
  link::LinkStart link_;  // the whole start for LinkShown, its ticket for LinkApproved
  backend::Session session_;
};

// "signedOut", "sending", "linkSent", "signingIn", "linkStarting",
// "linkShown", "linkApproved", "signedIn".
std::string_view word(Status::Kind kind);

// ---- Account view ---------------------------------------------------------

// The shown device-link code.
struct LinkView {
  std::string code;
  // kLinkPagePrefix, the ticket's id, "." and its secret.
  std::string qr;
  std::uint64_t expires_at_ms = 0;

  static LinkView from(const link::LinkStart& start);

  // {"code":…,"qr":…,"expiresAtMs":…}, compact.
  std::string serialize() const;

  bool operator==(const LinkView&) const = default;
};

// The account service's state as the page sees it.
struct AccountView {
  backend::BackendKind backend = backend::BackendKind::NotConfigured;
  Status::Kind status = Status::Kind::SignedOut;
  std::optional<std::string> email;
  std::optional<std::string> error;   // a SignInError or LinkError word, or "linkTimedOut"
  std::optional<std::string> notice;  // a progress or success word
  std::optional<LinkView> link;       // while the status is LinkShown only

  // The view of a service state; copies every text.
  static AccountView of(backend::BackendKind backend, const Status& status,
                        std::optional<std::string_view> error,
                        std::optional<std::string_view> notice);

  // Compact JSON, every key present in this order, null for what is absent:
  // {"backend":…,"status":…,"email":…,"error":…,"notice":…,"link":…}
  std::string serialize() const;

  bool operator==(const AccountView&) const = default;
};

}  // namespace account::state
