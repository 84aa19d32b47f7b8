/*
 * Finds devices by UDP query and invites one of them to connect. Both exchanges encode their
 * datagram once, before a socket is opened, then loop over a Schedule that says when to repeat the
 * send, how long to wait and when to give up. Datagrams that do not decode or match are skipped,
 * and the stop test is asked before each pass. Reader turns short or malformed input into a
 * ProtocolError, which the SW_READ and SW_TRY_VOID steps pass straight up.
 */
#include "transport/device_discovery.hpp"

#include <algorithm>
#include <array>

#include <sys/socket.h>

#include "transport/detail/schedule.hpp"
#include "transport/detail/wire.hpp"

namespace transport::device_discovery {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSends = 3;
// One byte more than the longest announcement (153), so that a trailing
// byte is seen and refused.
constexpr std::size_t kAnswerBuffer = 154;
// Magic 4, version 2, device id 8, invite number 4 and answer 1 make 19.
constexpr std::size_t kInviteAnswerBytes = 19;
// The longest wait in the socket before a stop test is asked again.
constexpr std::chrono::milliseconds kStopPoll{50};

// An empty optional means the datagram ended before the field did, so it becomes Truncated.
template <class T>
base::Result<T, ProtocolError> field(std::optional<T> v) {
  if (!v) return base::Err{ProtocolError::truncated()};
  return *v;
}

// Declares `var` as the value of `expr`, or returns its error.
#define SW_READ(var, expr)                                            \
  auto var##_read_ = (expr);                                          \
  if (!var##_read_) return base::Err{std::move(var##_read_).error()}; \
  auto var = std::move(*var##_read_)

base::IoError invalid_input(const ProtocolError& e) { return base::IoError(base::IoKind::InvalidInput, e.text()); }

// Without SO_BROADCAST the system refuses sends to a broadcast address.
base::Result<void, base::IoError> allow_broadcast(const udp::UdpSocket& socket) {
  const int on = 1;
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
    return base::Err{base::IoError::last_os_error()};
  return base::ok;
}

// One port may be zero, but not both.
base::Result<void, ProtocolError> check_ports(std::uint16_t control_port, std::uint16_t stream_port) {
  if (control_port == 0 && stream_port == 0) return base::Err{detail::invalid_field("host ports")};
  return base::ok;
}

}  // namespace

base::Result<std::uint8_t, ProtocolError> Reader::u8() { return field(in_.u8()); }
base::Result<std::uint16_t, ProtocolError> Reader::u16() { return field(in_.u16()); }
base::Result<std::uint32_t, ProtocolError> Reader::u32() { return field(in_.u32()); }
base::Result<std::uint64_t, ProtocolError> Reader::u64() { return field(in_.u64()); }

// Reads one length byte, then that many bytes of text. The length is checked first, so a length of
// 65 gives TooLong even when the datagram is also cut short. `name` only labels the error.
base::Result<std::string, ProtocolError> Reader::text(std::string_view name, bool allow_empty) {
  SW_READ(length, u8());
  if (length > detail::kMaxTextBytes)
    return base::Err{ProtocolError::too_long(length, detail::kMaxTextBytes)};
  auto bytes = in_.bytes(length);
  if (!bytes) return base::Err{ProtocolError::truncated()};
  std::string text(base::as_chars(*bytes));
  if ((text.empty() && !allow_empty) || !detail::is_clean_text(text))
    return base::Err{ProtocolError::invalid_field(name)};
  return text;
}

base::Result<void, ProtocolError> Reader::magic(std::string_view magic) {
  auto bytes = in_.bytes(magic.size());
  if (!bytes) return base::Err{ProtocolError::truncated()};
  if (base::as_chars(*bytes) != magic) return base::Err{ProtocolError::bad_magic()};
  return base::ok;
}

base::Result<void, ProtocolError> Reader::version() {
  SW_READ(version, u16());
  if (version != discovery::kVersion) return base::Err{ProtocolError::version_mismatch(version)};
  return base::ok;
}

base::Result<void, ProtocolError> Reader::end() const {
  if (!in_.empty()) return base::Err{ProtocolError::trailing_bytes()};
  return base::ok;
}

base::Result<base::Bytes, ProtocolError> encode_device_query(std::string_view host_name,
                                                             std::uint64_t host_id) {
  SW_TRY_VOID(detail::check_name(host_name, "host name"));
  base::Bytes out;
  // 15 is the fixed part: magic 4, version 2, host id 8 and the name's length byte.
  out.reserve(15 + host_name.size());
  base::ByteWriter w(out);
  w.text("SWHQ").u16(discovery::kVersion).u64(host_id);
  // The length fits one byte because check_name has already refused names above 64 bytes.
  w.u8(static_cast<std::uint8_t>(host_name.size())).text(host_name);
  return out;
}

// Reads the fields in wire order and checks each range as it goes, so the first bad field decides
// the error and no partly filled announcement is returned.
base::Result<DeviceAnnouncement, ProtocolError> decode_device_reply(base::ByteSpan datagram) {
  Reader r(datagram);
  DeviceAnnouncement a;
  SW_TRY_VOID(r.magic("SWDA"));
  SW_TRY_VOID(r.version());
  SW_READ(device_id, r.u64());
  a.device_id = device_id;
  SW_READ(width, r.u16());
  if (width < 1 || width > 8192) return base::Err{ProtocolError::invalid_field("panel width")};
  a.panel_width = width;
  SW_READ(height, r.u16());
  if (height < 1 || height > 8192) return base::Err{ProtocolError::invalid_field("panel height")};
  a.panel_height = height;
  SW_READ(refresh, r.u32());
  // The unit is millihertz: 60 Hz arrives as 60000, and the accepted range is 1 to 480 Hz.
  if (refresh < 1000 || refresh > 480000) return base::Err{ProtocolError::invalid_field("refresh rate")};
  a.refresh_millihertz = refresh;
  SW_READ(battery, r.u8());
  // 0 to 100 is stored; 255 is accepted but leaves the field as it was constructed; 101 to 254 is
  // refused.
  if (battery <= 100)
    a.battery = battery;
  else if (battery != 255)
    return base::Err{ProtocolError::invalid_field("battery")};
  SW_READ(name, r.text("device name", false));
  a.device_name = std::move(name);
  SW_READ(model, r.text("device model", true));
  a.device_model = std::move(model);
  SW_TRY_VOID(r.end());
  return a;
}

base::Result<base::Bytes, ProtocolError> encode_invite(const Invite& invite) {
  SW_TRY_VOID(check_ports(invite.control_port, invite.stream_port));
  SW_TRY_VOID(detail::check_name(invite.host_name, "host name"));
  base::Bytes out;
  // 31 is the fixed part: magic 4, version 2, two ids of 8, invite number 4, two ports of 2 and
  // the length byte.
  out.reserve(31 + invite.host_name.size());
  base::ByteWriter w(out);
  w.text("SWIV").u16(discovery::kVersion).u64(invite.device_id).u64(invite.host_id);
  w.u32(invite.invite_number).u16(invite.control_port).u16(invite.stream_port);
  w.u8(static_cast<std::uint8_t>(invite.host_name.size())).text(invite.host_name);
  return out;
}

// Gives none for whatever is not an answer to this very invite, so the caller can go on listening.
// Both the device id and the invite number must match, which keeps out an answer to an invite with
// another number. Answer 2 gives true and 1 gives false.
std::optional<InviteAnswer> read_invite_answer(base::ByteSpan datagram, const Invite& invite) {
  if (datagram.size() != kInviteAnswerBytes) return std::nullopt;
  base::ByteReader r(datagram);
  const auto magic = r.bytes(4);
  const auto version = r.u16();
  const auto device_id = r.u64();
  const auto number = r.u32();
  const auto answer = r.u8();
  if (!magic || base::as_chars(*magic) != "SWIA" || version != discovery::kVersion ||
      device_id != invite.device_id || number != invite.invite_number || !answer)
    return std::nullopt;
  if (*answer != 1 && *answer != 2) return std::nullopt;
  return InviteAnswer{*answer == 2};
}

base::Result<std::vector<DiscoveredDevice>, base::IoError> discover_devices_on(
    std::span<const net::SocketAddr> targets, std::string_view host_name, std::uint64_t host_id,
    std::chrono::milliseconds search_time, const StopTest& stop) {
  auto query = encode_device_query(host_name, host_id);
  if (!query) return base::Err{invalid_input(query.error())};
  std::vector<DiscoveredDevice> devices;
  // The query is encoded before this, so a bad host name is reported even without targets.
  if (targets.empty()) return devices;

  auto socket = udp::UdpSocket::bind({net::IpAddr(), 0});
  if (!socket) return base::Err{std::move(socket).error()};
  SW_TRY_VOID(allow_broadcast(*socket));

  const Clock::time_point start = Clock::now();
  // Divided in the clock's own unit, so that 1000 ms gives 166.67 ms passes.
  const Clock::duration total = search_time;
  // A search of 1200 ms sends at 0, 200 and 400 ms, which leaves the last 800 ms for late answers.
  detail::Schedule schedule(start, total, total / 6, kSends);
  // Without a stop test only the schedule bounds a wait.
  const Clock::duration cap = stop ? Clock::duration(kStopPoll) : Clock::duration::max();
  std::array<std::uint8_t, kAnswerBuffer> buffer{};
  while (!(stop && stop())) {
    Clock::time_point now = Clock::now();
    // Send failures are ignored, so one unreachable target does not keep the query from the
    // others.
    if (schedule.send_due(now))
      for (const auto& target : targets) (void)socket->send_to(*query, target);
    // The clock is read again because sending to many targets takes time, and the wait must not
    // include it.
    now = Clock::now();
    if (schedule.expired(now)) break;
    SW_TRY_VOID(socket->set_read_timeout(
        std::chrono::duration_cast<std::chrono::microseconds>(schedule.wait(now, cap))));
    auto got = socket->recv_from(buffer);
    // A time-out and a receive error are treated alike: the loop goes on until the schedule
    // expires.
    if (!got) continue;
    auto announcement = decode_device_reply(base::ByteSpan(buffer).first(got->first));
    if (!announcement || devices.size() >= kMaxDevices) continue;
    // A device may answer each of the repeated queries; its first announcement is kept and later
    // ones with the same id are dropped.
    const auto seen = std::find_if(devices.begin(), devices.end(), [&](const DiscoveredDevice& d) {
      return d.device_id == announcement->device_id;
    });
    if (seen != devices.end()) continue;
    devices.push_back(DiscoveredDevice{std::move(*announcement), got->second.ip});
  }
  // std::string compares its bytes as unsigned char, as memcmp does.
  std::stable_sort(devices.begin(), devices.end(), [](const DiscoveredDevice& a, const DiscoveredDevice& b) {
    // The order is by bytes, so "Z" comes before "a"; equal names stay in order of arrival.
    return a.device_name < b.device_name;
  });
  return devices;
}

base::Result<std::optional<InviteAnswer>, base::IoError> send_invite(
    const net::SocketAddr& device, const Invite& invite, std::chrono::milliseconds answer_time,
    const StopTest& stop) {
  auto datagram = encode_invite(invite);
  if (!datagram) return base::Err{invalid_input(datagram.error())};

  // The socket must be of the device's address family to reach it, so the wildcard address follows
  // that family.
  const net::IpAddr any =
      device.ip.is_v4() ? net::IpAddr() : net::IpAddr::v6({});
  auto socket = udp::UdpSocket::bind({any, 0});
  if (!socket) return base::Err{std::move(socket).error()};

  const Clock::duration total = answer_time;
  // An answer time of 900 ms sends at 0, 300 and 600 ms. The copies are identical, so an answer to
  // any of them matches.
  detail::Schedule schedule(Clock::now(), total, total / 3, kSends);
  // Room for one byte more than an answer, so a longer datagram is seen.
  std::array<std::uint8_t, kInviteAnswerBytes + 1> buffer{};
  while (!(stop && stop())) {
    Clock::time_point now = Clock::now();
    if (schedule.send_due(now)) (void)socket->send_to(*datagram, device);
    now = Clock::now();
    if (schedule.expired(now)) break;
    SW_TRY_VOID(socket->set_read_timeout(
        std::chrono::duration_cast<std::chrono::microseconds>(schedule.wait(now, kStopPoll))));
    auto got = socket->recv_from(buffer);
    // Only a datagram from the exact address and port invited is considered.
    if (!got || got->second != device) continue;
    if (auto answer = read_invite_answer(base::ByteSpan(buffer).first(got->first), invite)) return answer;
  }
  // None covers both a stop and an answer time that ran out; the caller cannot tell them apart
  // here.
  return std::optional<InviteAnswer>();
}

}  // namespace transport::device_discovery
