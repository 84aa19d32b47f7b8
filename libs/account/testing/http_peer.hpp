#pragma once
// The HTTP(S) peer of the tests: http_peer.py beside this file, a standard
// library server under /usr/bin/python3 on 127.0.0.1 port 0, plain or over
// TLS with a throw-away CA (TestCa). It logs every request (method, path,
// headers in order, body) and plays the answers the test scripts: status and
// body, extra headers, a declared, missing or chunked length, held until
// released. The script's own comment documents its line protocol.
//
// A driver is used from one thread (the test's); the clients it serves may be
// on any thread. Every read is bounded.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.hpp"
#include "transport/testing/python_peer.hpp"

namespace account::testing {

// A throw-away certificate authority and a leaf it signed for 127.0.0.1 and
// the analytics hosts (api.mixpanel.com, api-eu.mixpanel.com,
// api-in.mixpanel.com), made with the openssl program in `folder`.
struct TestCa {
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;

  static std::optional<TestCa> make(const std::filesystem::path& folder);
  // One CA for the whole test program, made on first use in a temporary
  // folder removed when the program ends normally; null when openssl fails.
  static const TestCa* shared();

  std::filesystem::path folder() const { return ca_file.parent_path(); }
};

// One request as the peer read it.
struct PeerRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  base::Bytes body;

  // The values of a header, in order; the name is compared without case.
  std::vector<std::string> header_values(std::string_view name) const;
  std::optional<std::string> header(std::string_view name) const;
  std::string body_text() const { return std::string(base::as_chars(body)); }
};

// One scripted answer.
struct PeerAnswer {
  enum class Length : std::uint8_t {
    Declared,  // Content-Length of the body
    None,      // no length: the body, then the connection closes
    Chunked,   // chunked transfer coding
  };

  std::uint16_t status = 200;
  std::string body;
  // In place of `body`: this many bytes of "a".
  std::optional<std::size_t> body_size;
  std::vector<std::pair<std::string, std::string>> headers;
  Length length = Length::Declared;
  // Bytes a chunk, for Length::Chunked.
  std::size_t chunk_size = 16384;
  // Sent as Content-Length whatever the body holds (overrides `length`).
  std::optional<std::uint64_t> declared_length;
  // Wait for `HttpPeer::release` before answering.
  bool hold = false;

  static PeerAnswer of(std::uint16_t status, std::string body = {}) {
    PeerAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
  }
  nlohmann::json to_json() const;
};

struct PeerCounts {
  std::size_t connections = 0;  // accepted, TLS failures included
  std::size_t requests = 0;
};

class HttpPeer {
 public:
  // Plain HTTP.
  static std::optional<HttpPeer> start();
  // HTTPS with the CA's leaf.
  static std::optional<HttpPeer> start_tls(const TestCa& ca);

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:PORT" (or "http://..."), without a path.
  std::string origin() const;

  // Queues an answer (answers are used in order, one per request).
  bool push(const PeerAnswer& answer);
  // The answer when nothing is queued (at start: 200, empty body).
  bool set_default(const PeerAnswer& answer);
  // Lets the oldest held answer go.
  bool release();
  // Orders the peer's events: every request it logged before this call can
  // be taken afterwards. The counts are the peer's totals.
  std::optional<PeerCounts> sync();

  // The next request the peer logged; nothing on time-out.
  std::optional<PeerRequest> next_request(
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Every request logged and not taken yet, without waiting (after `sync`).
  std::vector<PeerRequest> take_requests();

 private:
  HttpPeer(transport::testing::PythonPeer peer, std::uint16_t port, bool tls)
      : peer_(std::move(peer)), port_(port), tls_(tls) {}
  static std::optional<HttpPeer> launch(const std::vector<std::string>& args, bool tls);

  // Sends a command and reads up to its "ok", keeping the requests logged
  // before it.
  std::optional<nlohmann::json> command(const nlohmann::json& line);
  std::optional<nlohmann::json> read_event(std::chrono::milliseconds timeout);

  transport::testing::PythonPeer peer_;
  std::uint16_t port_;
  bool tls_;
  std::deque<PeerRequest> requests_;
};

}  // namespace account::testing
