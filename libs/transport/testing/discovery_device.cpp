#include "transport/testing/discovery_device.hpp"

namespace transport::testing {
namespace {

using device_discovery::Reader;

template <class T>
bool take(base::Result<T, ProtocolError>& r, ProtocolError& error) {
  if (r) return true;
  error = r.error();
  return false;
}

base::Result<void, ProtocolError> ports_present(std::uint16_t control, std::uint16_t stream) {
  if (control == 0 && stream == 0) return base::Err{ProtocolError::invalid_field("host ports")};
  return base::ok;
}

}  // namespace

base::Result<discovery::HostAnnouncement, ProtocolError> decode_reply(base::ByteSpan datagram) {
  Reader r(datagram);
  SW_TRY_VOID(r.magic("SWDR"));
  SW_TRY_VOID(r.version());
  ProtocolError e;
  auto id = r.u64();
  if (!take(id, e)) return base::Err{e};
  auto control = r.u16();
  if (!take(control, e)) return base::Err{e};
  auto stream = r.u16();
  if (!take(stream, e)) return base::Err{e};
  SW_TRY_VOID(ports_present(*control, *stream));
  auto name = r.text("host name", false);
  if (!take(name, e)) return base::Err{e};
  SW_TRY_VOID(r.end());
  return discovery::HostAnnouncement{std::move(*name), *id, *control, *stream};
}

base::Result<HostDetailsReply, ProtocolError> decode_details(base::ByteSpan datagram) {
  Reader r(datagram);
  SW_TRY_VOID(r.magic("SWDI"));
  SW_TRY_VOID(r.version());
  ProtocolError e;
  auto id = r.u64();
  if (!take(id, e)) return base::Err{e};
  auto os = r.u8();
  if (!take(os, e)) return base::Err{e};
  if (*os > 3) return base::Err{ProtocolError::invalid_field("os")};
  auto length = r.u8();
  if (!take(length, e)) return base::Err{e};
  // The language is up to 255 bytes, so the 64-byte text rule does not apply.
  const std::size_t offset = 16;
  if (datagram.size() < offset + *length) return base::Err{ProtocolError::truncated()};
  if (datagram.size() > offset + *length) return base::Err{ProtocolError::trailing_bytes()};
  std::string language(base::as_chars(datagram.subspan(offset, *length)));
  if (!discovery::HostLanguage::parse(language) && !language.empty())
    return base::Err{ProtocolError::invalid_field("language")};
  return HostDetailsReply{*id, *os, std::move(language)};
}

base::Result<DeviceQuery, ProtocolError> decode_device_query(base::ByteSpan datagram) {
  Reader r(datagram);
  SW_TRY_VOID(r.magic("SWHQ"));
  SW_TRY_VOID(r.version());
  ProtocolError e;
  auto id = r.u64();
  if (!take(id, e)) return base::Err{e};
  auto name = r.text("host name", false);
  if (!take(name, e)) return base::Err{e};
  SW_TRY_VOID(r.end());
  return DeviceQuery{*id, std::move(*name)};
}

base::Result<device_discovery::Invite, ProtocolError> decode_invite(base::ByteSpan datagram) {
  Reader r(datagram);
  SW_TRY_VOID(r.magic("SWIV"));
  SW_TRY_VOID(r.version());
  ProtocolError e;
  auto device_id = r.u64();
  if (!take(device_id, e)) return base::Err{e};
  auto host_id = r.u64();
  if (!take(host_id, e)) return base::Err{e};
  auto number = r.u32();
  if (!take(number, e)) return base::Err{e};
  auto control = r.u16();
  if (!take(control, e)) return base::Err{e};
  auto stream = r.u16();
  if (!take(stream, e)) return base::Err{e};
  SW_TRY_VOID(ports_present(*control, *stream));
  auto name = r.text("host name", false);
  if (!take(name, e)) return base::Err{e};
  SW_TRY_VOID(r.end());
  return device_discovery::Invite{std::move(*name), *device_id, *host_id, *number, *control, *stream};
}

base::Bytes encode_device_reply(const device_discovery::DeviceAnnouncement& a) {
  base::Bytes out;
  base::ByteWriter w(out);
  w.text("SWDA").u16(discovery::kVersion).u64(a.device_id).u16(a.panel_width).u16(a.panel_height);
  w.u32(a.refresh_millihertz).u8(a.battery.value_or(255));
  w.u8(static_cast<std::uint8_t>(a.device_name.size())).text(a.device_name);
  w.u8(static_cast<std::uint8_t>(a.device_model.size())).text(a.device_model);
  return out;
}

base::Bytes encode_invite_answer(std::uint64_t device_id, std::uint32_t invite_number,
                                 std::uint8_t answer) {
  base::Bytes out;
  base::ByteWriter w(out);
  w.text("SWIA").u16(discovery::kVersion).u64(device_id).u32(invite_number).u8(answer);
  return out;
}

}  // namespace transport::testing
