#include "desktop/crash/sentry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/hex.hpp"
#include "base/random.hpp"

namespace desktop::crash::sentry {
namespace {

using nlohmann::json;

bool is_unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool all_unreserved(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_unreserved);
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

base::Err<DsnError> refused(std::string_view why) {
  return base::Err{DsnError{fmt::format("not a reporting address: {}", why)}};
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string dumped(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// 16 random bytes as a version 4 UUID, written as 32 hexadecimal digits.
std::string new_event_id() {
  std::array<std::uint8_t, 16> bytes{};
  base::fill_random(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return base::to_hex(bytes);
}

}  // namespace

base::Result<Dsn, DsnError> Dsn::parse(std::string_view text) {
  Dsn dsn;
  dsn.text_ = std::string(text);

  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return refused("no scheme");
  dsn.scheme_ = std::string(text.substr(0, scheme_end));
  if (dsn.scheme_ != "https" && dsn.scheme_ != "http") return refused("the scheme is neither https nor http");
  std::string_view rest = text.substr(scheme_end + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) return refused("it has a query or fragment");

  const std::size_t at = rest.find('@');
  if (at == std::string_view::npos) return refused("no public key");
  const std::string_view keys = rest.substr(0, at);
  const std::size_t colon = keys.find(':');
  const std::string_view public_key = keys.substr(0, colon);
  if (!all_unreserved(public_key)) return refused("a bad public key");
  dsn.public_key_ = std::string(public_key);
  if (colon != std::string_view::npos) {
    const std::string_view secret = keys.substr(colon + 1);
    if (!all_unreserved(secret)) return refused("a bad secret key");
    dsn.secret_key_ = std::string(secret);
  }
  rest.remove_prefix(at + 1);

  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return refused("no project");
  std::string_view host_port = rest.substr(0, slash);
  const std::string_view path = rest.substr(slash + 1);

  std::string_view port;
  if (host_port.starts_with('[')) {
    const std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) return refused("a bad host");
    const std::string_view inside = host_port.substr(1, close - 1);
    if (inside.empty() || !std::all_of(inside.begin(), inside.end(),
                                       [](char c) { return is_hex(c) || c == ':' || c == '.'; }))
      return refused("a bad host");
    dsn.host_ = std::string(host_port.substr(0, close + 1));
    const std::string_view after = host_port.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return refused("a bad host");
    if (!after.empty()) port = after.substr(1);
    if (!after.empty() && port.empty()) return refused("a bad port");
  } else {
    const std::size_t port_colon = host_port.find(':');
    const std::string_view host = host_port.substr(0, port_colon);
    if (!all_unreserved(host)) return refused("a bad host");
    dsn.host_ = std::string(host);
    if (port_colon != std::string_view::npos) {
      port = host_port.substr(port_colon + 1);
      if (port.empty()) return refused("a bad port");
    }
  }
  if (!port.empty()) {
    dsn.port_ = parse_port(port);
    if (!dsn.port_) return refused("a bad port");
  }

  const std::size_t last = path.rfind('/');
  const std::string_view project = last == std::string_view::npos ? path : path.substr(last + 1);
  if (!all_unreserved(project)) return refused("no project");
  dsn.project_id_ = std::string(project);
  if (last != std::string_view::npos) {
    const std::string_view prefix = path.substr(0, last);
    for (std::size_t from = 0;;) {
      const std::size_t end = prefix.find('/', from);
      if (!all_unreserved(prefix.substr(from, end - from))) return refused("a bad path");
      if (end == std::string_view::npos) break;
      from = end + 1;
    }
    dsn.path_ = std::string(prefix);
  }
  return dsn;
}

std::string Dsn::envelope_url() const {
  std::string url = fmt::format("{}://{}", scheme_, host_);
  if (port_) url += fmt::format(":{}", *port_);
  url += '/';
  if (!path_.empty()) url += path_ + '/';
  url += fmt::format("api/{}/envelope/", project_id_);
  return url;
}

std::string Dsn::auth_header(std::string_view client, std::int64_t unix_seconds) const {
  std::string header = fmt::format("Sentry sentry_version={}, sentry_key={}, sentry_timestamp={}, sentry_client={}",
                                   kProtocolVersion, public_key_, unix_seconds, client);
  if (secret_key_) header += fmt::format(", sentry_secret={}", *secret_key_);
  return header;
}

std::string timestamp_text(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(time);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss clock{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

Envelope Envelope::of_event(nlohmann::json event) {
  Envelope envelope;
  if (const auto it = event.find("event_id"); it != event.end() && it->is_string())
    envelope.event_id = it->get<std::string>();
  envelope.items.push_back(Item{"event", std::move(event)});
  return envelope;
}

bool Envelope::holds_event() const {
  return std::any_of(items.begin(), items.end(), [](const Item& item) { return item.type == "event"; });
}

std::string write_envelope(const Envelope& envelope, std::chrono::system_clock::time_point sent_at) {
  json header = json::object();
  if (!envelope.event_id.empty()) header["event_id"] = envelope.event_id;
  header["sent_at"] = timestamp_text(sent_at);
  std::string out = dumped(header);
  out += '\n';
  for (const auto& item : envelope.items) {
    const std::string payload = dumped(item.payload);
    out += dumped(json{{"type", item.type}, {"length", payload.size()}});
    out += '\n';
    out += payload;
    out += '\n';
  }
  return out;
}

Client::Client(ClientOptions options, Clock now)
    : dsn_(std::move(options.dsn)),
      release_(std::move(options.release)),
      environment_(std::move(options.environment)),
      before_send_(std::move(options.before_send)),
      now_(std::move(now)),
      transport_(std::move(options.transport)) {}

std::shared_ptr<Transport> Client::transport() const {
  std::lock_guard lock(mutex_);
  return transport_;
}

std::string Client::capture_event(nlohmann::json event) {
  if (!event.is_object()) return {};
  const auto transport = this->transport();
  if (!transport) return {};
  const auto fill = [&](const char* key, auto&& value) {
    if (!event.contains(key)) event[key] = std::forward<decltype(value)>(value);
  };
  fill("event_id", new_event_id());
  fill("timestamp", timestamp_text(now_()));
  fill("sdk", json{{"name", kSdkName}, {"version", kSdkVersion}});
  fill("platform", kPlatform);
  if (!release_.empty()) fill("release", release_);
  if (!environment_.empty()) fill("environment", environment_);
  const json id = event["event_id"];
  if (before_send_) event = before_send_(std::move(event));
  if (!event.is_object()) return {};  // dropped by the before-send step
  transport->send_envelope(Envelope::of_event(std::move(event)));
  return id.is_string() ? id.get<std::string>() : std::string();
}

bool Client::flush(std::chrono::milliseconds timeout) {
  const auto transport = this->transport();
  return transport ? transport->flush(timeout) : true;
}

bool Client::close(std::chrono::milliseconds timeout) {
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard lock(mutex_);
    transport.swap(transport_);
  }
  return transport ? transport->shutdown(timeout) : true;
}

}  // namespace desktop::crash::sentry
