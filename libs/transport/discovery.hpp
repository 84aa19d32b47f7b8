#pragma once
// LAN discovery, host side: devices broadcast 6-byte queries and the
// responder answers each with the host's name, id and ports ("SWDQ") or with
// its operating system and language ("SWDD"). Also the 64-bit host id, the
// cleaning of the host name and the broadcast targets of the host's own
// device search.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "protocol/error.hpp"
#include "base/io_error.hpp"
#include "transport/net.hpp"
#include "transport/udp.hpp"

namespace transport::discovery {

using protocol::error::ProtocolError;

// Answers true when a loop must end; called from the loop's own thread.
using StopTest = std::function<bool()>;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::uint16_t kVersion = 6;
inline constexpr std::size_t kMaxNameBytes = 64;
inline constexpr std::string_view kFallbackHostName = "Sidewell host";

// What a "SWDQ" query is answered with.
struct HostAnnouncement {
  std::string host_name;
  std::uint64_t host_id = 0;
  std::uint16_t control_port = 0;  // 0 when not announced
  std::uint16_t stream_port = 0;   // 0 when not announced
};

enum class OperatingSystem : std::uint8_t { Windows = 0, MacOs = 1, Linux = 2 };

// A language tag such as "pt-BR"; its letters keep their case.
class HostLanguage {
 public:
  // 2..35 bytes; a first part of 2 or 3 ASCII letters; every further part,
  // after a "-", 1..8 ASCII letters or digits.
  static std::optional<HostLanguage> parse(std::string_view tag);
  // A system locale name such as " en_US ": trimmed, "_" read as "-".
  static std::optional<HostLanguage> from_system(std::string_view locale);

  const std::string& tag() const { return tag_; }
  friend bool operator==(const HostLanguage&, const HostLanguage&) = default;

 private:
  explicit HostLanguage(std::string tag) : tag_(std::move(tag)) {}
  std::string tag_;
};

// What a "SWDD" query is answered with.
struct HostDetails {
  std::optional<HostLanguage> language;
  std::optional<OperatingSystem> os;
};

//   "SWDR" | version (2) | host id (8) | control port (2) | stream port (2)
//   | name length L (1) | name (L)
// Fails with InvalidField "host name" (empty, control characters, not
// UTF-8), TooLong (L, 64), then InvalidField "host ports" (both 0).
base::Result<base::Bytes, ProtocolError> encode_reply(const HostAnnouncement& announcement);

//   "SWDI" | version (2) | host id (8) | os + 1, 0 = none (1)
//   | language length N (1) | language (N)
base::Bytes encode_details(std::uint64_t host_id, const HostDetails& details);

// 64-bit FNV-1a over the name's bytes.
std::uint64_t host_id_from_name(std::string_view name);

// Invalid UTF-8 becomes U+FFFD and every control character (below 32, 127 to
// 159) a space.
std::string sanitize_text(std::string_view text);

// sanitize_text, white space trimmed at both ends, cut to at most 64 bytes at
// a character boundary; "Sidewell host" when nothing is left.
std::string sanitize_host_name(std::string_view name);

// 255.255.255.255 first, then the directed broadcast address of every IPv4
// interface that is up and not loopback, each once.
std::vector<net::SocketAddr> broadcast_targets(std::uint16_t port);

// One interface address as the system lists it; the input of the pure part of
// broadcast_targets.
struct InterfaceAddress {
  net::IpAddr address;
  std::optional<net::IpAddr> netmask;
  std::optional<net::IpAddr> broadcast;
  std::optional<bool> up;  // none when the interface reports no state
};
std::vector<net::SocketAddr> broadcast_targets_from(std::uint16_t port,
                                                       const std::vector<InterfaceAddress>& interfaces);

// A token bucket of one query kind: 32 tokens at most, refilled at 16 per
// second, one taken per answer.
class RateLimiter {
 public:
  static constexpr double kBurst = 32;
  static constexpr double kPerSecond = 16;

  explicit RateLimiter(std::chrono::steady_clock::time_point now) : updated_(now) {}
  // Refills for the time since the last call, then takes a token if one is
  // there.
  bool try_take(std::chrono::steady_clock::time_point now);

 private:
  double tokens_ = kBurst;
  std::chrono::steady_clock::time_point updated_;
};

// The host's answering socket. run() blocks the thread that calls it; the
// stop test is asked at least once per read time-out (100 ms).
class Responder {
 public:
  static constexpr std::chrono::milliseconds kReadTimeout{100};

  static base::Result<Responder, base::IoError> bind(const net::SocketAddr& address);
  base::Result<net::SocketAddr, base::IoError> local_addr() const;

  // Answers queries until `stop` says so. Fails at once, answering nothing,
  // when the announcement cannot be encoded. `clock` drives the rate limits.
  base::Result<void, ProtocolError> run(const HostAnnouncement& announcement,
                                        const HostDetails& details, const StopTest& stop,
                                        const Clock& clock = std::chrono::steady_clock::now);

 private:
  explicit Responder(udp::UdpSocket socket) : socket_(std::move(socket)) {}
  udp::UdpSocket socket_;
};

}  // namespace transport::discovery
