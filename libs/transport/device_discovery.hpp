#pragma once
// The host's own device search and invitation: the host broadcasts a "SWHQ"
// query, devices answer with "SWDA" announcements, and the host may invite
// one device ("SWIV") to connect, which answers "SWIA". Both network
// operations block the calling thread for at most their time limit and own
// their socket for the length of the call.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "protocol/error.hpp"
#include "transport/discovery.hpp"
#include "base/io_error.hpp"
#include "transport/net.hpp"
#include "transport/udp.hpp"

namespace transport::device_discovery {

using discovery::sanitize_text;
using discovery::StopTest;
using protocol::error::ProtocolError;

inline constexpr std::size_t kMaxDevices = 32;

struct DeviceAnnouncement {
  std::uint64_t device_id = 0;
  std::uint16_t panel_width = 0;
  std::uint16_t panel_height = 0;
  std::uint32_t refresh_millihertz = 0;
  std::optional<std::uint8_t> battery;  // percent; none when not reported
  std::string device_name;
  std::string device_model;

  friend bool operator==(const DeviceAnnouncement&, const DeviceAnnouncement&) = default;
};

// An announcement and the IP address it came from.
struct DiscoveredDevice : DeviceAnnouncement {
  net::IpAddr address;

  friend bool operator==(const DiscoveredDevice&, const DiscoveredDevice&) = default;
};

struct Invite {
  std::string host_name;
  std::uint64_t device_id = 0;
  std::uint64_t host_id = 0;
  std::uint32_t invite_number = 0;
  std::uint16_t control_port = 0;
  std::uint16_t stream_port = 0;
};

struct InviteAnswer {
  bool busy = false;  // the device declined because it is busy; else it will connect
};

// Reads the fields of a device's datagram; every read fails instead of
// passing the end.
class Reader {
 public:
  explicit Reader(base::ByteSpan data) : in_(data) {}

  base::Result<std::uint8_t, ProtocolError> u8();
  base::Result<std::uint16_t, ProtocolError> u16();
  base::Result<std::uint32_t, ProtocolError> u32();
  base::Result<std::uint64_t, ProtocolError> u64();
  // A length byte (at most 64, else TooLong) and that many bytes of UTF-8
  // without control characters (else InvalidField `field`, as is an empty
  // text unless `allow_empty`). `field` must be a string literal.
  base::Result<std::string, ProtocolError> text(std::string_view field, bool allow_empty);
  base::Result<void, ProtocolError> magic(std::string_view magic);
  base::Result<void, ProtocolError> version();
  base::Result<void, ProtocolError> end() const;

 private:
  base::ByteReader in_;
};

//   "SWHQ" | version (2) | host id (8) | name length L (1) | host name (L)
base::Result<base::Bytes, ProtocolError> encode_device_query(std::string_view host_name,
                                                             std::uint64_t host_id);

//   "SWDA" | version (2) | device id (8) | panel width (2) | panel height (2)
//   | refresh mHz (4) | battery, 255 = none (1) | name (1 + L) | model (1 + L)
base::Result<DeviceAnnouncement, ProtocolError> decode_device_reply(base::ByteSpan datagram);

//   "SWIV" | version (2) | device id (8) | host id (8) | invite number (4)
//   | control port (2) | stream port (2) | name length L (1) | host name (L)
base::Result<base::Bytes, ProtocolError> encode_invite(const Invite& invite);

// Sends the query to every target at 0, 1/6 and 2/6 of `search_time` and
// collects answers until `search_time` has passed: at most 32 devices, one
// per device id (the first answer wins), sorted by name bytes with equal
// names in order of arrival. A bad host name is an error of kind
// IoKind::InvalidInput. A `stop` test, when given, is asked at least every 50 ms
// and ends the search early with the devices found so far.
base::Result<std::vector<DiscoveredDevice>, base::IoError> discover_devices_on(
    std::span<const net::SocketAddr> targets, std::string_view host_name, std::uint64_t host_id,
    std::chrono::milliseconds search_time, const StopTest& stop = {});

// Sends the invitation at 0, 1/3 and 2/3 of `answer_time` and gives the
// first valid answer from exactly `device` (address and port); none when
// none came in time or `stop` said stop. `stop` is asked at least every
// 50 ms from the calling thread.
base::Result<std::optional<InviteAnswer>, base::IoError> send_invite(
    const net::SocketAddr& device, const Invite& invite, std::chrono::milliseconds answer_time,
    const StopTest& stop);

// The answer an invitation accepts: exactly 19 bytes, "SWIA", version 6, the
// invitation's device id and number, and an answer byte of 1 or 2.
std::optional<InviteAnswer> read_invite_answer(base::ByteSpan datagram, const Invite& invite);

}  // namespace transport::device_discovery
