/*
 * Drives a scripted HTTP or HTTPS server that runs as a separate Python process, and makes the
 * certificates its TLS form needs. Commands go to the process as single lines of JSON, and its
 * events come back the same way. Logged requests can arrive ahead of a command's reply, so they
 * are put in a queue that next_request and take_requests empty later. Failures such as a time-out,
 * a malformed line or an unexpected event are reported as an empty optional or false.
 */
#include "account/testing/http_peer.hpp"

#include <stdlib.h>

#include <fstream>
#include <system_error>

#include "base/hex.hpp"

namespace account::testing {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kOpenssl = "/usr/bin/openssl";
#ifndef SIDEWELL_HTTP_PEER_SCRIPT
#error "the build names the peer's script"
#endif
// The path is a macro set by the build; without it the file does not compile.
constexpr const char* kScript = SIDEWELL_HTTP_PEER_SCRIPT;

// Folds only the letters A to Z, whatever the locale: 'A' is 65, and 65 + 32 = 97 is 'a'. Other
// bytes must match exactly.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Needs a JSON object, which read_event ensures, since value() throws on other types. An absent
// method or path becomes an empty text, but a malformed header pair or bad hex rejects the whole
// request.
std::optional<PeerRequest> request_of(const nlohmann::json& event) {
  PeerRequest r;
  r.method = event.value("method", "");
  r.path = event.value("path", "");
  for (const auto& h : event.value("headers", nlohmann::json::array())) {
    if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string()) return std::nullopt;
    r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
  }
  // The body travels as hex because a request may hold bytes that are not valid UTF-8 and could
  // not stand in a JSON string.
  auto body = base::from_hex(event.value("body_hex", ""));
  if (!body) return std::nullopt;
  r.body = std::move(*body);
  return r;
}

}  // namespace

// Runs openssl three times: a self-signed CA, then a key and signing request for the leaf, then
// the leaf signed by that CA. The folder must exist already; the CA key, the request and the
// extension file stay in it beside the three returned paths.
std::optional<TestCa> TestCa::make(const std::filesystem::path& folder) {
  TestCa ca{folder / "ca.pem", folder / "leaf.pem", folder / "leaf.key"};
  const auto ca_key = (folder / "ca.key").string();
  const auto csr = (folder / "leaf.csr").string();
  const auto ext = folder / "leaf.ext";
  {
    // The inner scope closes the file, so its text is written out before openssl reads it.
    std::ofstream out(ext);
    out << "subjectAltName=IP:127.0.0.1,DNS:api.mixpanel.com,DNS:api-eu.mixpanel.com,"
           "DNS:api-in.mixpanel.com\n"
           "basicConstraints=CA:FALSE\n"
           "keyUsage=critical,digitalSignature\n"
           "extendedKeyUsage=serverAuth\n";
    if (!out) return std::nullopt;
  }
  // Both certificates get a fresh P-256 key. -nodes leaves the key file unencrypted, so that
  // openssl asks for no passphrase and the server can load the key unattended.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  std::vector<std::string> make_ca = {kOpenssl, "req", "-x509"};
  make_ca.insert(make_ca.end(), ec.begin(), ec.end());
  make_ca.insert(make_ca.end(), {"-keyout", ca_key, "-out", ca.ca_file.string(), "-days", "2",
                                 "-subj", "/CN=Sidewell test CA", "-addext",
                                 "basicConstraints=critical,CA:TRUE", "-addext",
                                 "keyUsage=critical,keyCertSign,cRLSign"});
  std::vector<std::string> make_csr = {kOpenssl, "req"};
  make_csr.insert(make_csr.end(), ec.begin(), ec.end());
  make_csr.insert(make_csr.end(),
                  {"-keyout", ca.key_file.string(), "-out", csr, "-subj", "/CN=127.0.0.1"});
  // The extensions come from the file because the signing request carries none; they hold the
  // address and host names a client checks the leaf against.
  const std::vector<std::string> sign = {
      kOpenssl, "x509", "-req", "-in", csr, "-CA", ca.ca_file.string(), "-CAkey", ca_key,
      "-set_serial", "1", "-days", "2", "-extfile", ext.string(), "-out", ca.cert_file.string()};
  using transport::testing::run_quietly;
  // The order matters: signing reads the CA's certificate and key and the request that the first
  // two runs write. The first failure skips the rest.
  if (!run_quietly(make_ca) || !run_quietly(make_csr) || !run_quietly(sign)) return std::nullopt;
  return ca;
}

// The result is kept for the whole run, failure included: once making the CA has failed, later
// calls return null without trying again.
const TestCa* TestCa::shared() {
  struct Made {
    std::filesystem::path folder;
    std::optional<TestCa> ca;
    Made() {
      std::string pattern = (std::filesystem::temp_directory_path() / "sidewell-ca-XXXXXX").string();
      // mkdtemp replaces the six X characters in place, hence the writable string. On failure the
      // folder stays empty and the destructor removes nothing.
      if (mkdtemp(pattern.data()) == nullptr) return;
      folder = pattern;
      // The folder is recorded before this call, so it is removed at exit even when openssl fails
      // half-way.
      ca = make(folder);
    }
    ~Made() {
      // The overload taking an error code reports a failed removal without throwing out of the
      // destructor.
      std::error_code ignored;
      if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }
  };
  // Built on the first call, once even when threads race for it, and destroyed at normal program
  // exit; the returned pointer is valid until then.
  static Made made;
  return made.ca ? &*made.ca : nullptr;
}

std::vector<std::string> PeerRequest::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (equal_ignoring_case(n, name)) out.push_back(v);
  }
  return out;
}

// Gives the first value when a header is repeated; header_values gives them all.
std::optional<std::string> PeerRequest::header(std::string_view name) const {
  auto values = header_values(name);
  if (values.empty()) return std::nullopt;
  return values.front();
}

// Two fields override others: body_size replaces body, and declared_length replaces length. With a
// body of "abc" and declared_length 10, the peer is told to declare 10 while its body is 616263 in
// hex.
nlohmann::json PeerAnswer::to_json() const {
  nlohmann::json a = {{"status", status}, {"hold", hold}};
  if (body_size) {
    a["body_size"] = *body_size;
  } else {
    a["body_hex"] = base::to_hex(base::as_bytes(body));
  }
  // Starts as an array so that no headers gives [] rather than null. Each header is a two-element
  // list, which keeps order and repeats.
  a["headers"] = nlohmann::json::array();
  for (const auto& [n, v] : headers) a["headers"].push_back({n, v});
  if (declared_length) {
    a["length"] = *declared_length;
  } else {
    switch (length) {
      case Length::Declared: a["length"] = "declared"; break;
      case Length::None: a["length"] = "none"; break;
      case Length::Chunked:
        a["length"] = "chunked";
        a["chunk_size"] = chunk_size;
        break;
    }
  }
  return a;
}

std::optional<HttpPeer> HttpPeer::start() { return launch({}, false); }

std::optional<HttpPeer> HttpPeer::start_tls(const TestCa& ca) {
  return launch({"--cert", ca.cert_file.string(), "--key", ca.key_file.string()}, true);
}

// The peer's first line must be its "listening" event, which carries the port the system chose.
// Until that has been read there is no port to connect to, so no HttpPeer is made without it.
std::optional<HttpPeer> HttpPeer::launch(const std::vector<std::string>& args, bool tls) {
  auto peer = transport::testing::PythonPeer::start(kPython, kScript, args);
  if (!peer) return std::nullopt;
  auto line = peer->read_line();
  if (!line) return std::nullopt;
  // With exceptions turned off, unreadable text gives a discarded value, which the is_object test
  // rejects.
  const auto event = nlohmann::json::parse(*line, nullptr, false);
  if (!event.is_object() || event.value("event", "") != "listening") return std::nullopt;
  const auto port = event.value("port", 0);
  // Keeps the cast to 16 bits exact; 0 is what a missing port reads as.
  if (port <= 0 || port > 65535) return std::nullopt;
  return HttpPeer(std::move(*peer), static_cast<std::uint16_t>(port), tls);
}

std::string HttpPeer::origin() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::optional<nlohmann::json> HttpPeer::read_event(std::chrono::milliseconds timeout) {
  auto line = peer_.read_line(timeout);
  if (!line) return std::nullopt;
  auto event = nlohmann::json::parse(*line, nullptr, false);
  if (!event.is_object()) return std::nullopt;
  return event;
}

// Requests logged before the reply are queued in arrival order. The reply must be "ok" and name
// the same op, so an answer to something else is not taken for this one.
std::optional<nlohmann::json> HttpPeer::command(const nlohmann::json& line) {
  if (!peer_.write_line(line.dump())) return std::nullopt;
  for (;;) {
    // The 30 seconds apply to each event, so a command can take longer in all while requests keep
    // arriving.
    auto event = read_event(std::chrono::seconds(30));
    if (!event) return std::nullopt;
    if (event->value("event", "") == "request") {
      auto request = request_of(*event);
      if (!request) return std::nullopt;
      requests_.push_back(std::move(*request));
      continue;
    }
    if (event->value("event", "") != "ok" || event->value("op", "") != line.value("op", ""))
      return std::nullopt;
    return event;
  }
}

bool HttpPeer::push(const PeerAnswer& answer) {
  return command({{"op", "push"}, {"answer", answer.to_json()}}).has_value();
}

bool HttpPeer::set_default(const PeerAnswer& answer) {
  return command({{"op", "default"}, {"answer", answer.to_json()}}).has_value();
}

bool HttpPeer::release() { return command({{"op", "release"}}).has_value(); }

// The reply follows the requests logged before it, so reading up to it moves them into the queue.
std::optional<PeerCounts> HttpPeer::sync() {
  auto reply = command({{"op", "sync"}});
  if (!reply) return std::nullopt;
  return PeerCounts{reply->value("connections", std::size_t{0}), reply->value("requests", std::size_t{0})};
}

// Queued requests go first, which keeps arrival order; the time-out matters only when the queue is
// empty.
std::optional<PeerRequest> HttpPeer::next_request(std::chrono::milliseconds timeout) {
  if (requests_.empty()) {
    // Only requests arrive unasked: any other event here is out of order.
    auto event = read_event(timeout);
    if (!event || event->value("event", "") != "request") return std::nullopt;
    return request_of(*event);
  }
  PeerRequest r = std::move(requests_.front());
  requests_.pop_front();
  return r;
}

std::vector<PeerRequest> HttpPeer::take_requests() {
  std::vector<PeerRequest> out(std::make_move_iterator(requests_.begin()),
                               std::make_move_iterator(requests_.end()));
  // The elements were moved from but are still in the queue, so they have to be removed.
  requests_.clear();
  return out;
}

}  // namespace account::testing
