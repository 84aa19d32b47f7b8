#pragma once
// The device's side of LAN discovery, for tests and fuzzing: it reads what
// the host sends (discovery answers, search queries, invitations) and writes
// what a device sends (search answers, invitation answers).

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "protocol/error.hpp"
#include "transport/device_discovery.hpp"
#include "transport/discovery.hpp"

namespace transport::testing {

using protocol::error::ProtocolError;

// A "SWDI" answer as a device reads it.
struct HostDetailsReply {
  std::uint64_t host_id = 0;
  std::uint8_t os_byte = 0;  // operating-system code + 1; 0 = not given
  std::string language;      // empty when the host has none

  friend bool operator==(const HostDetailsReply&, const HostDetailsReply&) = default;
};

// A "SWHQ" query as a device reads it.
struct DeviceQuery {
  std::uint64_t host_id = 0;
  std::string host_name;
};

base::Result<discovery::HostAnnouncement, ProtocolError> decode_reply(base::ByteSpan datagram);
base::Result<HostDetailsReply, ProtocolError> decode_details(base::ByteSpan datagram);
base::Result<DeviceQuery, ProtocolError> decode_device_query(base::ByteSpan datagram);
base::Result<device_discovery::Invite, ProtocolError> decode_invite(base::ByteSpan datagram);

// Writes the fields as given, unchecked, so tests can also build bad
// answers; an absent battery goes out as 255.
base::Bytes encode_device_reply(const device_discovery::DeviceAnnouncement& announcement);
base::Bytes encode_invite_answer(std::uint64_t device_id, std::uint32_t invite_number,
                                 std::uint8_t answer);

}  // namespace transport::testing
