/*
 * Turns the account's sign-in state into JSON and reads the stored part back. Stored::to_bytes
 * writes the session that is kept between runs, and Stored::parse rebuilds it by running
 * StoredReader over the parser's events and then checking the values. Status holds one sign-in
 * step at a time, built by its factory functions and read through accessors that answer only in
 * the steps where their data is set. AccountView::of flattens a Status, with an optional error and
 * notice, into plain values that serialize() writes out.
 */
#include "account/state.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <utility>
#include <vector>

#include "account/email.hpp"

namespace account::state {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Texts that are not UTF-8 cannot be written as JSON strings; they come out
// with U+FFFD in their place rather than failing the write.
std::string dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// An absent text becomes an explicit null, so the key still appears in the output; an empty text
// stays "".
OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

OrderedJson link_json(const LinkView& link) {
  OrderedJson out = OrderedJson::object();
  out["code"] = link.code;
  out["qr"] = link.qr;
  out["expiresAtMs"] = link.expires_at_ms;
  return out;
}

// Reads the stored account straight from the parser's events, which a
// document would hide: the reader keeps the last of two equal keys.
// Containers nobody reads are walked and ignored.
class StoredReader {
 public:
  bool null() { return scalar(/*is_null=*/true); }
  bool boolean(bool) { return scalar(false); }
  bool number_integer(Json::number_integer_t) { return scalar(false); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(false); }
  bool number_float(Json::number_float_t, const std::string&) { return scalar(false); }
  bool binary(Json::binary_t&) { return scalar(false); }

  // Returning false from a handler stops the parse and makes sax_parse return false. A string is
  // refused as the whole document or as the value of "account", and accepted under unknown keys.
  bool string(std::string& text) {
    switch (slot()) {
      case Slot::Uid: uid_ = std::move(text); return true;
      case Slot::Email: email_ = std::move(text); return true;
      case Slot::RefreshToken: refresh_token_ = std::move(text); return true;
      case Slot::Ignored: return true;
      case Slot::Top:
      case Slot::Account: return false;
    }
    return false;
  }

  // Opens a level for the object according to where it sits. Everything below an ignored value is
  // ignored too, so a "uid" nested in an unknown key cannot be taken for the account's.
  bool start_object(std::size_t) {
    switch (slot()) {
      case Slot::Top: stack_.push_back({Frame::Top, {}, {}}); return true;
      case Slot::Account: stack_.push_back({Frame::Account, {}, {}}); return true;
      case Slot::Ignored: stack_.push_back({Frame::Ignored, {}, {}}); return true;
      case Slot::Uid:
      case Slot::Email:
      case Slot::RefreshToken: return false;
    }
    return false;
  }

  // No field that is read holds an array, so one is accepted only in an ignored place. It still
  // needs a level of its own, which end_array pops.
  bool start_array(std::size_t) {
    if (slot() != Slot::Ignored) return false;
    stack_.push_back({Frame::Ignored, {}, {}});
    return true;
  }

  bool key(std::string& key) {
    Level& level = stack_.back();
    if (level.frame == Frame::Ignored) return true;
    // A repeated key fails the whole read, even when the key is unknown. The insert copies the
    // key, so it has to come before the move below.
    if (!level.keys.insert(key).second) return false;
    level.key = std::move(key);
    return true;
  }

  bool end_object() {
    const Frame frame = stack_.back().frame;
    stack_.pop_back();
    if (frame != Frame::Account) return true;
    // An account object counts only when all three fields were seen. A missing field fails the
    // read instead of passing as signed out.
    if (!uid_ || !email_ || !refresh_token_) return false;
    // The values are matched by position and are all strings, so a changed order would still
    // compile and mix up the fields.
    account_ = StoredSession{std::move(*uid_), std::move(*email_), std::move(*refresh_token_)};
    return true;
  }

  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  // The account stays empty both for "account": null and for a top object without that key.
  Stored take() { return Stored{std::move(account_)}; }

 private:
  enum class Frame : std::uint8_t { Top, Account, Ignored };
  // One open object or array. The innermost is last in stack_, which is empty until the root value
  // opens.
  struct Level {
    Frame frame;
    std::set<std::string> keys;  // Top and Account only
    std::string key;             // the key of the value being read
  };
  // What the next value is.
  enum class Slot : std::uint8_t { Top, Account, Uid, Email, RefreshToken, Ignored };

  // Tells the meaning of the next value from the innermost level alone. For
  // {"account":{"uid":"a"}} the root object is Top, the object after "account" is Account, and "a"
  // is Uid.
  Slot slot() const {
    if (stack_.empty()) return Slot::Top;
    const Level& level = stack_.back();
    if (level.frame == Frame::Top && level.key == "account") return Slot::Account;
    if (level.frame == Frame::Account) {
      if (level.key == "uid") return Slot::Uid;
      if (level.key == "email") return Slot::Email;
      if (level.key == "refreshToken") return Slot::RefreshToken;
    }
    return Slot::Ignored;
  }

  bool scalar(bool is_null) {
    switch (slot()) {
      case Slot::Account: return is_null;  // signed out
      case Slot::Ignored: return true;
      case Slot::Top:
      case Slot::Uid:
      case Slot::Email:
      case Slot::RefreshToken: return false;
    }
    return false;
  }

  std::vector<Level> stack_;
  // Optional so that a field never seen differs from one stored as an empty string.
  std::optional<std::string> uid_;
  std::optional<std::string> email_;
  std::optional<std::string> refresh_token_;
  std::optional<StoredSession> account_;
};

std::optional<Stored> read_stored(base::ByteSpan bytes) {
  StoredReader reader;
  try {
    // False covers both malformed JSON and a handler that refused a value; the two are not told
    // apart.
    if (!Json::sax_parse(bytes.begin(), bytes.end(), &reader)) return std::nullopt;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return reader.take();
}

}  // namespace

// ---- Stored session -------------------------------------------------------

StoredSession StoredSession::from(const backend::Session& session) {
  return StoredSession{session.uid, session.email, session.refresh_token};
}

// The ordered JSON type keeps insertion order, so the keys come out as uid, email, refreshToken.
// With no account the text is {"account":null}, which read_stored accepts as signed out.
base::Bytes Stored::to_bytes(const Stored& stored) {
  OrderedJson out = OrderedJson::object();
  if (stored.account) {
    OrderedJson account = OrderedJson::object();
    account["uid"] = stored.account->uid;
    account["email"] = stored.account->email;
    account["refreshToken"] = stored.account->refresh_token;
    out["account"] = std::move(account);
  } else {
    out["account"] = nullptr;
  }
  const std::string text = dump(out);
  return base::Bytes(text.begin(), text.end());
}

// Gives nullopt alike for unreadable bytes, a signed-out record and unusable values, so a caller
// cannot tell them apart. StoredReader checks only the shape; empty fields and malformed addresses
// are turned away here.
std::optional<backend::Session> Stored::parse(base::ByteSpan bytes) {
  std::optional<Stored> stored = read_stored(bytes);
  if (!stored || !stored->account) return std::nullopt;
  StoredSession& account = *stored->account;
  if (account.uid.empty() || account.refresh_token.empty() || !email::is_address(account.email)) {
    return std::nullopt;
  }
  return backend::Session{std::move(account.uid), std::move(account.email),
                          std::move(account.refresh_token)};
}

base::Result<std::optional<base::Bytes>, StorageError> MemoryStorage::load() {
  // The return value is built before the lock is released, so a concurrent save cannot change
  // bytes_ halfway through the copy.
  std::lock_guard lock(mutex_);
  return bytes_;
}

base::Result<void, StorageError> MemoryStorage::save(base::ByteSpan bytes) {
  // Copied before locking, so the mutex is held only for the move.
  base::Bytes copy(bytes.begin(), bytes.end());
  std::lock_guard lock(mutex_);
  bytes_ = std::move(copy);
  return base::ok;
}

// ---- Status ---------------------------------------------------------------

Status Status::sending(std::string email) {
  Status s(Kind::Sending);
  s.email_ = std::move(email);
  return s;
}

Status Status::link_sent(std::string email) {
  Status s(Kind::LinkSent);
  s.email_ = std::move(email);
  return s;
}

Status Status::signing_in(std::optional<std::string> email) {
  Status s(Kind::SigningIn);
  s.email_ = std::move(email);
  return s;
}

Status Status::link_starting() { return Status(Kind::LinkStarting); }

Status Status::link_shown(link::LinkStart start) {
  Status s(Kind::LinkShown);
  s.link_ = std::move(start);
  return s;
}

Status Status::link_approved(link::LinkTicket ticket, std::optional<std::string> email) {
  Status s(Kind::LinkApproved);
  // Only the ticket is filled in; the code and expiry in link_ are not set in this step, which is
  // why link_start() answers null for it.
  s.link_.ticket = std::move(ticket);
  s.email_ = std::move(email);
  return s;
}

Status Status::signed_in(backend::Session session) {
  Status s(Kind::SignedIn);
  s.session_ = std::move(session);
  return s;
}

// Like ticket() and session(), this points into the Status itself, so the pointer must not outlive
// it or be used after it is reassigned.
const link::LinkStart* Status::link_start() const {
  return kind_ == Kind::LinkShown ? &link_ : nullptr;
}

const link::LinkTicket* Status::ticket() const {
  return kind_ == Kind::LinkShown || kind_ == Kind::LinkApproved ? &link_.ticket : nullptr;
}

const backend::Session* Status::session() const {
  return kind_ == Kind::SignedIn ? &session_ : nullptr;
}

// email_ may be empty while signing in or after a link is approved, since those factories take an
// optional. Once signed in, the address comes from the session, as email_ is not set then.
std::optional<std::string> Status::shown_email() const {
  // There is no default case, so compilers that check enum switches can point out a newly added
  // kind.
  switch (kind_) {
    case Kind::Sending:
    case Kind::LinkSent:
    case Kind::SigningIn:
    case Kind::LinkApproved: return email_;
    case Kind::SignedIn: return session_.email;
    case Kind::SignedOut:
    case Kind::LinkStarting:
    case Kind::LinkShown: return std::nullopt;
  }
  return std::nullopt;
}

std::string_view word(Status::Kind kind) {
  switch (kind) {
    case Status::Kind::SignedOut: return "signedOut";
    case Status::Kind::Sending: return "sending";
    case Status::Kind::LinkSent: return "linkSent";
    case Status::Kind::SigningIn: return "signingIn";
    case Status::Kind::LinkStarting: return "linkStarting";
    case Status::Kind::LinkShown: return "linkShown";
    case Status::Kind::LinkApproved: return "linkApproved";
    case Status::Kind::SignedIn: return "signedIn";
  }
  return "signedOut";
}

// ---- Account view ---------------------------------------------------------

LinkView LinkView::from(const link::LinkStart& start) {
  const link::LinkTicket& ticket = start.ticket;
  std::string qr;
  // The 1 is for the dot between the id and the secret: id "ab" and secret "cd" give the prefix
  // followed by "ab.cd".
  qr.reserve(link::kLinkPagePrefix.size() + ticket.id.size() + 1 + ticket.secret.size());
  qr.append(link::kLinkPagePrefix).append(ticket.id).append(".").append(ticket.secret);
  return LinkView{start.code, std::move(qr), start.expires_at_ms};
}

std::string LinkView::serialize() const { return dump(link_json(*this)); }

// Error and notice arrive as borrowed views and are copied, so the result owns its texts. Only the
// email is taken from a session, so the refresh token never enters the view.
AccountView AccountView::of(backend::BackendKind backend, const Status& status,
                            std::optional<std::string_view> error,
                            std::optional<std::string_view> notice) {
  AccountView view;
  view.backend = backend;
  view.status = status.kind();
  view.email = status.shown_email();
  if (error) view.error = std::string(*error);
  if (notice) view.notice = std::string(*notice);
  // Present only in the LinkShown step; an approved link still has a ticket, but the view carries
  // no link for it.
  if (const link::LinkStart* start = status.link_start()) view.link = LinkView::from(*start);
  return view;
}

// All six keys are written every time, in this order, with null for what is absent, so a reader
// need not handle missing keys.
std::string AccountView::serialize() const {
  OrderedJson out = OrderedJson::object();
  out["backend"] = backend::word(backend);
  out["status"] = word(status);
  out["email"] = optional_text(email);
  out["error"] = optional_text(error);
  out["notice"] = optional_text(notice);
  out["link"] = link ? link_json(*link) : OrderedJson(nullptr);
  return dump(out);
}

}  // namespace account::state
