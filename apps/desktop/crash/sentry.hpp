#pragma once
// The part of the crash-report service's protocol this program speaks, as
// its published documentation names things: the reporting address (DSN),
// the envelope endpoint and authentication header, events as JSON (event
// payload version 7), envelopes and their writer, the transport interface
// and a client that completes each event, runs the before-send step and
// hands the envelope to its transport.
//
// The client has no server name, breadcrumbs, integrations or sampling:
// every event captured is sent unless the transport drops it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace desktop::crash::sentry {

inline constexpr int kProtocolVersion = 7;
inline constexpr std::string_view kSdkName = "kivora";
inline constexpr std::string_view kSdkVersion = "0.1.2";
inline constexpr std::string_view kPlatform = "native";
inline constexpr std::string_view kEnvelopeContentType = "application/x-sentry-envelope";

struct DsnError {
  std::string text;
  bool operator==(const DsnError&) const = default;
};

// A reporting address: SCHEME://PUBLIC[:SECRET]@HOST[:PORT]/[PATH/]PROJECT,
// SCHEME http or https. Keys, path segments and the project hold only
// letters, digits and "-._~"; HOST is a name of those characters or an IPv6
// address in brackets; there is no query or fragment.
class Dsn {
 public:
  static base::Result<Dsn, DsnError> parse(std::string_view text);

  const std::string& text() const { return text_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& public_key() const { return public_key_; }
  const std::optional<std::string>& secret_key() const { return secret_key_; }
  const std::string& host() const { return host_; }  // IPv6 in its brackets
  std::optional<std::uint16_t> port() const { return port_; }
  const std::string& path() const { return path_; }  // without its slashes; may be empty
  const std::string& project_id() const { return project_id_; }

  // SCHEME://HOST[:PORT]/[PATH/]api/PROJECT/envelope/
  std::string envelope_url() const;
  // "Sentry sentry_version=7, sentry_key=…, sentry_timestamp=…,
  // sentry_client=…" (and ", sentry_secret=…" with a secret key), the time
  // in whole seconds since 1970.
  std::string auth_header(std::string_view client, std::int64_t unix_seconds) const;

  bool operator==(const Dsn&) const = default;

 private:
  Dsn() = default;

  std::string text_;
  std::string scheme_;
  std::string public_key_;
  std::optional<std::string> secret_key_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::string project_id_;
};

// "2026-01-01T00:00:00.000Z": UTC, milliseconds.
std::string timestamp_text(std::chrono::system_clock::time_point time);

struct Item {
  std::string type;  // "event", "session", "transaction", …
  nlohmann::json payload;
};

struct Envelope {
  std::string event_id;  // in the header when not empty
  std::vector<Item> items;

  // One event item; the header's id is the event's "event_id".
  static Envelope of_event(nlohmann::json event);
  bool holds_event() const;
};

// The envelope as sent: the header {"event_id","sent_at"}, then per item
// its header {"type","length"} and its payload, each on its own line.
// Invalid UTF-8 in a text is written as U+FFFD, so writing cannot fail.
std::string write_envelope(const Envelope& envelope, std::chrono::system_clock::time_point sent_at);

// Where a client's envelopes go. Every operation may be called from any
// thread; none blocks on the network except for the time-outs given.
class Transport {
 public:
  virtual ~Transport() = default;
  // Queues the envelope or drops it.
  virtual void send_envelope(Envelope envelope) = 0;
  // Whether everything queued was posted (or dropped) within the time-out.
  virtual bool flush(std::chrono::milliseconds timeout) = 0;
  // Flushes, then stops for good; what the flush returned.
  virtual bool shutdown(std::chrono::milliseconds timeout) = 0;
};

// Given each completed event before it is queued; returns the event to send,
// or null to drop it.
using BeforeSend = std::function<nlohmann::json(nlohmann::json event)>;

struct ClientOptions {
  Dsn dsn;
  std::string release;
  std::string environment;
  BeforeSend before_send;  // none: events go as they are
  std::shared_ptr<Transport> transport;
};

// Safe to use from any thread; the before-send step runs on the capturing
// thread, outside the client's lock.
class Client {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit Client(ClientOptions options, Clock now = std::chrono::system_clock::now);

  // Fills what the event lacks (an "event_id" of 32 random hexadecimal
  // digits, "timestamp", "sdk", "platform", "release", "environment"), runs
  // the before-send step and hands the envelope to the transport. The
  // event's id; empty when nothing was captured (the event is no object, or
  // the client is closed, or the before-send step dropped it).
  std::string capture_event(nlohmann::json event);
  // The transport's flush; true at once when closed.
  bool flush(std::chrono::milliseconds timeout);
  // Shuts the transport down and lets it go: later events are not captured.
  bool close(std::chrono::milliseconds timeout);

  const Dsn& dsn() const { return dsn_; }

 private:
  std::shared_ptr<Transport> transport() const;

  const Dsn dsn_;
  const std::string release_;
  const std::string environment_;
  const BeforeSend before_send_;
  const Clock now_;
  mutable std::mutex mutex_;
  std::shared_ptr<Transport> transport_;  // guarded by mutex_; null once closed
};

}  // namespace desktop::crash::sentry
