#pragma once
// The system's one HTTP client abstraction: a blocking POST with its request,
// answer and error records, so the uploaders (crash reports, usage batches)
// run without a network in tests. The application's client is
// desktop::platform::mac_http::MacHttp. Also the decoder of HTTP/1.1 chunked
// bodies.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace account::http {

// One POST request, lent to `post` for the call.
struct Request {
  std::string url;
  std::string content_type;
  // Further header lines, sent in this order; a name may repeat.
  std::vector<std::pair<std::string, std::string>> headers;
  base::Bytes body;
};

// The answer: any status code (a 4xx or 5xx is an answer, not an error).
// Answer headers are not kept.
struct Response {
  std::uint16_t status = 0;
  base::Bytes body;
};

// The failure of an exchange. Its one form, Network, carries a one-line text
// that never holds the address.
class HttpError {
 public:
  enum class Kind : std::uint8_t { Network };

  static HttpError network(std::string message) { return HttpError(std::move(message)); }

  Kind kind() const { return Kind::Network; }
  const std::string& message() const { return message_; }
  // The tuple form `Network("…")`: the message quoted, with quotation marks,
  // backslashes and control characters escaped, so the line stays one line.
  std::string debug() const;

  bool operator==(const HttpError&) const = default;

 private:
  explicit HttpError(std::string message) : message_(std::move(message)) {}

  std::string message_;
};

// Writes the debug form.
std::ostream& operator<<(std::ostream& out, const HttpError& e);

// A blocking HTTP client. `post` blocks its thread until the exchange ends.
// Clients keep no state between calls that a caller can observe; each is
// owned by one component and used from that component's thread.
class Http {
 public:
  virtual ~Http() = default;
  virtual base::Result<Response, HttpError> post(const Request& request) = 0;
};

// Decodes an HTTP/1.1 chunked body into its joined chunk data; nothing when
// the body is malformed (a size that is not hexadecimal or exceeds 64 bits, a
// chunk cut short, no last chunk). Chunk extensions and trailers are ignored.
// Reads only within `body`.
std::optional<base::Bytes> unchunk(base::ByteSpan body);

}  // namespace account::http
