/*
 * Reads and writes discovery datagrams from the device's side. Each decoder checks the magic and
 * version first, then takes the fields in wire order and returns at the first error, refusing
 * leftover bytes at the end. The encoders append their fields in wire order without validating
 * them. No state is kept between calls.
 */
#include "transport/testing/discovery_device.hpp"

namespace transport::testing {
namespace {

using device_discovery::Reader;

// Declares `var` as the value of `expr`, or returns its error.
#define SW_READ(var, expr)                                            \
  auto var##_read_ = (expr);                                          \
  if (!var##_read_) return base::Err{std::move(var##_read_).error()}; \
  auto var = std::move(*var##_read_)

// One port may be 0, so 0 and 7000 pass; only a message with neither port is refused.
base::Result<void, ProtocolError> ports_present(std::uint16_t control, std::uint16_t stream) {
  if (control == 0 && stream == 0) return base::Err{ProtocolError::invalid_field("host ports")};
  return base::ok;
}

}  // namespace

base::Result<discovery::HostAnnouncement, ProtocolError> decode_reply(base::ByteSpan datagram) {
  Reader r(datagram);
  SW_TRY_VOID(r.magic("SWDR"));
  SW_TRY_VOID(r.version());
  SW_READ(id, r.u64());
  SW_READ(control, r.u16());
  SW_READ(stream, r.u16());
  SW_TRY_VOID(ports_present(control, stream));
  SW_READ(name, r.text("host name", false));
  SW_TRY_VOID(r.end());
  // The name is read last but comes first in the struct. The two ports share a type, so swapping
  // them here would still compile.
  return discovery::HostAnnouncement{std::move(name), id, control, stream};
}

base::Result<HostDetailsReply, ProtocolError> decode_details(base::ByteSpan datagram) {
  Reader r(datagram);
  SW_TRY_VOID(r.magic("SWDI"));
  SW_TRY_VOID(r.version());
  SW_READ(id, r.u64());
  SW_READ(os, r.u8());
  if (os > 3) return base::Err{ProtocolError::invalid_field("os")};
  SW_READ(length, r.u8());
  // The language may be up to 255 bytes, so the 64-byte text rule does not
  // apply; it follows the 16 fixed bytes.
  constexpr std::size_t kFixed = 16;
  // The fixed part is 4 bytes of magic, 2 of version, 8 of id, 1 of os and 1 of length. With
  // length 5 exactly 21 bytes are accepted: 20 is truncated and 22 has trailing bytes.
  if (datagram.size() < kFixed + length) return base::Err{ProtocolError::truncated()};
  if (datagram.size() > kFixed + length) return base::Err{ProtocolError::trailing_bytes()};
  std::string language(base::as_chars(datagram.subspan(kFixed, length)));
  // An empty language is valid and means none was given; only a non-empty one has to parse.
  if (!language.empty() && !discovery::HostLanguage::parse(language))
    return base::Err{ProtocolError::invalid_field("language")};
  return HostDetailsReply{id, os, std::move(language)};
}

base::Result<DeviceQuery, ProtocolError> decode_device_query(base::ByteSpan datagram) {
  Reader r(datagram);
  SW_TRY_VOID(r.magic("SWHQ"));
  SW_TRY_VOID(r.version());
  SW_READ(id, r.u64());
  SW_READ(name, r.text("host name", false));
  SW_TRY_VOID(r.end());
  return DeviceQuery{id, std::move(name)};
}

base::Result<device_discovery::Invite, ProtocolError> decode_invite(base::ByteSpan datagram) {
  Reader r(datagram);
  SW_TRY_VOID(r.magic("SWIV"));
  SW_TRY_VOID(r.version());
  // The device's id precedes the host's. It is returned without being compared with anything, so
  // the caller decides whether the invitation is meant for it.
  SW_READ(device_id, r.u64());
  SW_READ(host_id, r.u64());
  SW_READ(number, r.u32());
  SW_READ(control, r.u16());
  SW_READ(stream, r.u16());
  SW_TRY_VOID(ports_present(control, stream));
  SW_READ(name, r.text("host name", false));
  SW_TRY_VOID(r.end());
  return device_discovery::Invite{std::move(name), device_id, host_id, number, control, stream};
}

base::Bytes encode_device_reply(const device_discovery::DeviceAnnouncement& a) {
  base::Bytes out;
  base::ByteWriter w(out);
  w.text("SWDA").u16(discovery::kVersion).u64(a.device_id).u16(a.panel_width).u16(a.panel_height);
  w.u32(a.refresh_millihertz).u8(a.battery.value_or(255));
  // The length byte keeps only the low 8 bits while the text goes out whole: a 300-byte name is
  // announced as 44, which gives a malformed answer.
  w.u8(static_cast<std::uint8_t>(a.device_name.size())).text(a.device_name);
  w.u8(static_cast<std::uint8_t>(a.device_model.size())).text(a.device_model);
  return out;
}

// The answer byte is written as given, so values that no real device would send can be tested too.
base::Bytes encode_invite_answer(std::uint64_t device_id, std::uint32_t invite_number,
                                 std::uint8_t answer) {
  base::Bytes out;
  base::ByteWriter w(out);
  w.text("SWIA").u16(discovery::kVersion).u64(device_id).u32(invite_number).u8(answer);
  return out;
}

}  // namespace transport::testing
