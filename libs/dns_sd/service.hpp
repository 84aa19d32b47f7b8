#pragma once
// Advertising this host and finding devices over DNS-SD: the values that are
// announced and found, and the interface of the system service.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace dns_sd {

// The failure of a DNS-SD operation: an I/O error kind and its one-line text.
struct DnsSdError {
  enum class Kind { kInvalidInput, kOther, kOs };
  Kind kind = Kind::kOther;
  std::string text;
  int os_error = 0;  // errno, for kOs

  static DnsSdError invalid_input(std::string text) { return {Kind::kInvalidInput, std::move(text), 0}; }
  static DnsSdError other(std::string text) { return {Kind::kOther, std::move(text), 0}; }
  static DnsSdError os(int error);

  std::string_view kind_name() const;
  const std::string& message() const { return text; }
};

template <class T>
using Result = base::Result<T, DnsSdError>;

using TxtPairs = std::vector<std::pair<std::string, std::string>>;

// An IPv4 address and port, both in host byte order.
struct SocketAddressV4 {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  bool operator==(const SocketAddressV4&) const = default;
  std::string to_string() const;
};

struct Advertisement {
  std::string instance;
  TxtPairs txt;
  std::string service_type;
  std::uint16_t port = 0;

  // Operating-system codes of the host TXT record.
  static constexpr std::uint8_t kWindows = 0, kMacos = 1, kLinux = 2, kNoOs = 255;

  static Advertisement host(std::uint64_t host_id, std::string_view host_name, std::uint8_t os_code,
                            std::uint16_t port);
  std::string full_name() const;
};

struct FoundService {
  std::string name;
  TxtPairs txt;
  SocketAddressV4 address;
  bool operator==(const FoundService&) const = default;
};

// A name fit to be a DNS-SD instance label (at most 63 bytes), or the fallback.
std::string instance_name(std::string_view host_name, std::string_view fallback);

// The TXT pairs describing this host: v, id, os (unless kNoOs) and name.
TxtPairs host_txt(std::uint64_t host_id, std::string_view host_name, std::uint8_t os_code);

// The TXT record in its wire form (length byte, "key=value" per entry).
Result<base::Bytes> encode_txt(const TxtPairs& pairs);

// Reads a TXT record leniently: at most 16 pairs, bad entries skipped.
TxtPairs parse_txt(base::ByteSpan record);

class Registration {
 public:
  virtual ~Registration() = default;
  // Whether the system service confirmed the registration. Dropping the
  // registration withdraws the advertisement.
  virtual bool confirmed() const = 0;
};

// Shared between threads; each call drives its own requests on the caller's thread.
class ServiceDiscovery {
 public:
  virtual ~ServiceDiscovery() = default;
  virtual Result<std::unique_ptr<Registration>> advertise(const Advertisement& advertisement) = 0;
  virtual Result<std::vector<FoundService>> browse(std::string_view service_type,
                                                   std::chrono::milliseconds duration) = 0;
};

// The system DNS-SD service of this platform.
std::shared_ptr<ServiceDiscovery> system();

}  // namespace dns_sd
