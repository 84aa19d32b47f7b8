#pragma once
// The application's HTTP client: one POST over HTTPS on libcurl's blocking
// easy interface (with the OpenSSL the program links). Each call makes its
// own handle and drops it, so nothing (connections, cookies, the calling
// thread's OpenSSL state) outlives a call and several threads may post at
// once; never call it from a thread that must not block.
//
// Fixed settings: only addresses beginning "https://" (byte for byte) are
// sent, checked before any I/O; only the https protocol; redirects are not
// followed (a 3xx comes back as the answer); 15 s to connect and 15 s for
// the whole exchange; certificate and host-name checks on; no signals.
// Headers: Content-Type first, then the request's in order, repeats kept.
// An answer over 1,048,576 bytes, declared or read, is refused. Error texts
// are libcurl's one-line descriptions, which never hold the address.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "account/http.hpp"

namespace desktop::platform::mac_http {

inline constexpr std::size_t kMaxAnswerBytes = 1'048'576;

class MacHttp final : public ::account::http::Http {
 public:
  // What tests change; the application uses the defaults.
  struct Options {
    // Trust this CA file in place of the system's bundle.
    std::filesystem::path ca_file;
    // libcurl connect-to routes ("HOST:PORT:ADDRESS:PORT", empty HOST and
    // PORT match any), so a test takes a real address to a loopback peer.
    // With a route, proxies from the environment are not used.
    std::vector<std::string> connect_to;
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds total_timeout{15'000};
  };

  MacHttp() = default;
  explicit MacHttp(Options options) : options_(std::move(options)) {}

  base::Result<::account::http::Response, ::account::http::HttpError> post(
      const ::account::http::Request& request) override;

 private:
  Options options_;
};

}  // namespace desktop::platform::mac_http
