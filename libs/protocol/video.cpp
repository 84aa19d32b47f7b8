/*
 * Turns datagrams into bytes and back. Encoding writes the kind and session id, then std::visit
 * picks the write overload for the body, which checks its fields and appends them. Decoding judges
 * size and kind, reads the session id, lets read_body call the reader for that kind, and refuses
 * leftover bytes. Fragments, ranges, parity groups and receiver reports go through the same checks
 * in both directions. A kind is the variant index plus one, so the variant order, the switch in
 * read_body and the upper bound in decode_datagram must change together.
 */
#include "protocol/video.hpp"

#include <algorithm>

#include "protocol/detail/read.hpp"

namespace protocol::video {

using detail::invalid;
using detail::too_long;

namespace {

constexpr std::uint8_t kKeyframe = 1;
constexpr std::uint8_t kReportVersion = 1;
constexpr std::uint8_t kDisplayReportVersion = 1;
// The three limits are each ten seconds, two in microseconds and the last in milliseconds.
constexpr std::uint32_t kMaxIntervalUs = 10'000'000;
constexpr std::uint32_t kMaxRoundTripUs = 10'000'000;
constexpr std::uint16_t kMaxFrameTimeoutMs = 10'000;

// Used by the writer before it appends and by the reader after it has parsed. The order decides
// which error is reported when several fields are bad: count, index, then payload.
base::Result<void, ProtocolError> check_fragment(const Fragment& f) {
  if (f.fragment_count < 1 || f.fragment_count > kMaxFragmentCount) {
    return invalid("fragment count");
  }
  // Indexes start at 0, so a count of 3 allows 0, 1 and 2.
  if (f.fragment_index >= f.fragment_count) return invalid("fragment index");
  if (f.payload.empty()) return invalid("payload");
  if (f.payload.size() > kMaxFragmentPayload) {
    return too_long(f.payload.size(), kMaxFragmentPayload);
  }
  return base::ok;
}

// The sum is one past the last fragment, so it may equal the limit: {4095, 1} gives 4096 and
// passes, {4095, 2} gives 4097 and fails.
bool range_ok(const FragmentRange& r) {
  return r.count >= 1 && std::uint32_t{r.first} + r.count <= kMaxFragmentCount;
}

// The group must end inside the frame. Of 3 fragments, first 1 with size 2 ends at 3 and passes;
// first 2 with size 2 ends at 4 and fails. A frame of one fragment never passes, since a group has
// at least two.
bool parity_group_ok(std::uint16_t fragment_count, std::uint16_t first, std::uint16_t size) {
  return fragment_count >= 1 && fragment_count <= kMaxFragmentCount && size >= kMinParityGroup &&
         size <= kMaxParityGroup && std::uint32_t{first} + size <= fragment_count;
}

// ---- writers, after the kind byte and session id ----

base::Result<void, ProtocolError> write(const Fragment& f, base::Bytes& out) {
  base::ByteWriter w(out);
  // Checked before the first field is appended, so a refusal leaves just the five header bytes in
  // the buffer.
  SW_TRY_VOID(check_fragment(f));
  w.u32(f.frame_id).u8(f.keyframe ? kKeyframe : 0).u64(f.capture_us);
  // The payload has no length field. It must stay last, because the reader takes whatever remains
  // as payload.
  w.u16(f.fragment_index).u16(f.fragment_count).bytes(f.payload);
  return base::ok;
}

base::Result<void, ProtocolError> write(const Nack& n, base::Bytes& out) {
  base::ByteWriter w(out);
  if (n.ranges.empty() || n.ranges.size() > kMaxNackRanges) return invalid("nack ranges");
  // The ranges are checked together before the first is written, so one bad range adds nothing to
  // the buffer.
  if (!std::all_of(n.ranges.begin(), n.ranges.end(), range_ok)) return invalid("nack range");
  w.u32(n.frame_id).u8(static_cast<std::uint8_t>(n.ranges.size()));
  for (const FragmentRange& r : n.ranges) w.u16(r.first).u16(r.count);
  return base::ok;
}

// Appends nothing, but must exist: std::visit needs a writer for each alternative of the body.
base::Result<void, ProtocolError> write(const KeyframeRequest&, base::Bytes&) {
  return base::ok;
}

// Any values are accepted. It still returns a Result because std::visit requires the same return
// type from each overload.
base::Result<void, ProtocolError> write(const ClockProbe& p, base::Bytes& out) {
  base::ByteWriter w(out);
  w.u32(p.probe_id).u64(p.device_time);
  return base::ok;
}

base::Result<void, ProtocolError> write(const ClockEcho& e, base::Bytes& out) {
  base::ByteWriter w(out);
  w.u32(e.probe_id).u64(e.device_time).u64(e.host_received_us).u64(e.host_sent_us);
  return base::ok;
}

base::Result<void, ProtocolError> write(const ReceiverReport& r, base::Bytes& out) {
  base::ByteWriter w(out);
  SW_TRY_VOID(r.validate());
  // The version byte is not a member of ReceiverReport. With it the body is 1 + 36 bytes, which
  // makes a datagram of 42.
  w.u8(kReportVersion)
      .u32(r.sequence)
      .u32(r.interval_us)
      .u32(r.bytes_received)
      .u32(r.fragments_expected)
      .u32(r.fragments_lost)
      .u16(r.delay_samples)
      .u32(r.delay_min_us)
      .u32(r.delay_max_us)
      .u32(r.round_trip_us)
      .u16(r.frame_timeout_ms);
  return base::ok;
}

base::Result<void, ProtocolError> write(const Parity& p, base::Bytes& out) {
  base::ByteWriter w(out);
  if (!parity_group_ok(p.fragment_count, p.group_first, p.group_size)) {
    return invalid("parity group");
  }
  // The size must match exactly, since the reader refuses a parity payload that is shorter or
  // longer.
  if (p.payload.size() != kMaxFragmentPayload) return invalid("parity payload");
  w.u32(p.frame_id).u16(p.fragment_count).u16(p.group_first).u16(p.group_size);
  w.u16(p.length_xor).bytes(p.payload);
  return base::ok;
}

base::Result<void, ProtocolError> write(const pointer::PointerPosition& p, base::Bytes& out) {
  pointer::encode_position(p, out);
  return base::ok;
}

base::Result<void, ProtocolError> write(const DisplayReport& d, base::Bytes& out) {
  base::ByteWriter w(out);
  w.u8(kDisplayReportVersion).u32(d.sequence).u32(d.frames_delivered).u32(d.frames_dropped);
  return base::ok;
}

// ---- readers not exposed on their own ----

base::Result<ClockProbe, ProtocolError> decode_clock_probe(base::ByteReader& in) {
  // Fields are read in wire order. If the bytes run out, the function returns here with a
  // truncated error.
  SW_PROTO_READ(probe_id, in.u32());
  SW_PROTO_READ(device_time, in.u64());
  return ClockProbe{probe_id, device_time};
}

base::Result<ClockEcho, ProtocolError> decode_clock_echo(base::ByteReader& in) {
  SW_PROTO_READ(probe_id, in.u32());
  SW_PROTO_READ(device_time, in.u64());
  SW_PROTO_READ(received, in.u64());
  SW_PROTO_READ(sent, in.u64());
  return ClockEcho{probe_id, device_time, received, sent};
}

// Moves a reader's result into the body. T comes from the argument and selects the alternative; on
// an error `out` is left as it was.
template <class T>
base::Result<void, ProtocolError> assign(base::Result<T, ProtocolError> r, DatagramBody& out) {
  if (!r.ok()) return base::Err{std::move(r).error()};
  out.template emplace<T>(std::move(r).value());
  return base::ok;
}

// Fills `out` in place: a Result holding the body variant trips g++ 12's
// uninitialised-use analysis.
base::Result<void, ProtocolError> read_body(std::uint8_t kind, base::ByteReader& in,
                                            DatagramBody& out) {
  switch (kind) {
    case 1: return assign(decode_fragment(in), out);
    case 2: return assign(decode_nack(in), out);
    // Reads nothing, so any byte after the session id is left for decode_datagram to refuse as
    // trailing.
    case 3: out.emplace<KeyframeRequest>(); return base::ok;
    case 4: return assign(decode_clock_probe(in), out);
    case 5: return assign(decode_clock_echo(in), out);
    case 6: return assign(decode_report(in), out);
    case 7: return assign(decode_parity(in), out);
    case 8: return assign(pointer::decode_position(in), out);
    case 9: return assign(decode_display_report(in), out);
    // decode_datagram has already refused kinds outside 1..9; this covers a kind let through there
    // without a case here.
    default: return base::Err{ProtocolError::unknown_datagram(kind)};
  }
}

}  // namespace

// Written out because std::span has no operator==. Payloads are compared by content, so a decoded
// fragment equals its source although the two point into different buffers.
bool operator==(const Fragment& a, const Fragment& b) {
  return a.frame_id == b.frame_id && a.keyframe == b.keyframe && a.capture_us == b.capture_us &&
         a.fragment_index == b.fragment_index && a.fragment_count == b.fragment_count &&
         std::ranges::equal(a.payload, b.payload);
}

bool operator==(const Parity& a, const Parity& b) {
  return a.frame_id == b.frame_id && a.fragment_count == b.fragment_count &&
         a.group_first == b.group_first && a.group_size == b.group_size &&
         a.length_xor == b.length_xor && std::ranges::equal(a.payload, b.payload);
}

base::Result<void, ProtocolError> ReceiverReport::validate() const {
  if (interval_us < 1 || interval_us > kMaxIntervalUs) return invalid("report interval");
  if (fragments_lost > fragments_expected) return invalid("fragments lost");
  // Without samples both delays must be 0. With samples the two may be equal, but 7999 as maximum
  // against 8000 as minimum fails.
  if (delay_samples == 0 ? (delay_min_us != 0 || delay_max_us != 0)
                         : delay_max_us < delay_min_us) {
    return invalid("report delay");
  }
  if (frame_timeout_ms < 1 || frame_timeout_ms > kMaxFrameTimeoutMs) {
    return invalid("frame timeout");
  }
  if (round_trip_us > kMaxRoundTripUs) return invalid("round-trip time");
  return base::ok;
}

base::Result<void, ProtocolError> encode_datagram(const Datagram& datagram, base::Bytes& out) {
  out.clear();
  // The header goes in before the body is checked, so after a failure `out` is not empty.
  base::ByteWriter(out).u8(datagram.kind()).u32(datagram.session_id);
  return std::visit([&out](const auto& body) { return write(body, out); }, datagram.body);
}

base::Result<Datagram, ProtocolError> decode_datagram(std::span<const std::uint8_t> bytes) {
  // The size is judged before any byte of an oversized datagram is trusted.
  if (bytes.size() > kMaxDatagram) return too_long(bytes.size(), kMaxDatagram);
  if (bytes.empty()) return detail::truncated();
  const std::uint8_t kind = bytes[0];
  // Judged before the session id is read, so the single byte 0x0a is an unknown kind and not a
  // truncated datagram.
  if (kind < 1 || kind > 9) return base::Err{ProtocolError::unknown_datagram(kind)};
  base::ByteReader in(bytes.subspan(1));
  SW_PROTO_READ(session_id, in.u32());
  Datagram datagram;
  datagram.session_id = session_id;
  SW_TRY_VOID(read_body(kind, in, datagram.body));
  // Catches fixed-size bodies followed by extra bytes. A fragment takes the rest as payload, so it
  // does not end here.
  if (!in.empty()) return base::Err{ProtocolError::trailing_bytes()};
  return datagram;
}

base::Result<Fragment, ProtocolError> decode_fragment(base::ByteReader& in) {
  SW_PROTO_READ(frame_id, in.u32());
  SW_PROTO_READ(flags, in.u8());
  // Values above 1 have bits other than bit 0 set. Refusing them here means bad flags are reported
  // ahead of a bad count.
  if (flags > kKeyframe) return invalid("flags");
  SW_PROTO_READ(capture_us, in.u64());
  SW_PROTO_READ(index, in.u16());
  SW_PROTO_READ(count, in.u16());
  Fragment f{frame_id, flags == kKeyframe, capture_us, index, count, in.rest()};
  // Moves the cursor past the payload just taken; otherwise decode_datagram would see those bytes
  // as trailing.
  in.skip(f.payload.size());
  SW_TRY_VOID(check_fragment(f));
  return f;
}

base::Result<Nack, ProtocolError> decode_nack(base::ByteReader& in) {
  SW_PROTO_READ(frame_id, in.u32());
  SW_PROTO_READ(count, in.u8());
  // Checked before reserve, so a received count cannot ask for more than 32 entries.
  if (count < 1 || count > kMaxNackRanges) return invalid("nack ranges");
  Nack n;
  n.frame_id = frame_id;
  n.ranges.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    SW_PROTO_READ(first, in.u16());
    SW_PROTO_READ(length, in.u16());
    const FragmentRange r{first, length};
    // Judged as soon as it is read, so a bad second range is reported even when an announced third
    // is missing.
    if (!range_ok(r)) return invalid("nack range");
    n.ranges.push_back(r);
  }
  return n;
}

base::Result<ReceiverReport, ProtocolError> decode_report(base::ByteReader& in) {
  SW_PROTO_READ(version, in.u8());
  // Checked first, so a report of another version is not parsed with this layout.
  if (version != kReportVersion) return invalid("report version");
  ReceiverReport r;
  SW_PROTO_READ(sequence, in.u32());
  SW_PROTO_READ(interval_us, in.u32());
  SW_PROTO_READ(bytes_received, in.u32());
  SW_PROTO_READ(fragments_expected, in.u32());
  SW_PROTO_READ(fragments_lost, in.u32());
  SW_PROTO_READ(delay_samples, in.u16());
  SW_PROTO_READ(delay_min_us, in.u32());
  SW_PROTO_READ(delay_max_us, in.u32());
  SW_PROTO_READ(round_trip_us, in.u32());
  SW_PROTO_READ(frame_timeout_ms, in.u16());
  r.sequence = sequence;
  r.interval_us = interval_us;
  r.bytes_received = bytes_received;
  r.fragments_expected = fragments_expected;
  r.fragments_lost = fragments_lost;
  r.delay_samples = delay_samples;
  r.delay_min_us = delay_min_us;
  r.delay_max_us = delay_max_us;
  r.round_trip_us = round_trip_us;
  r.frame_timeout_ms = frame_timeout_ms;
  // Runs once the whole report is read, so a short one is truncated whatever its values are.
  SW_TRY_VOID(r.validate());
  return r;
}

base::Result<Parity, ProtocolError> decode_parity(base::ByteReader& in) {
  SW_PROTO_READ(frame_id, in.u32());
  SW_PROTO_READ(fragment_count, in.u16());
  SW_PROTO_READ(group_first, in.u16());
  SW_PROTO_READ(group_size, in.u16());
  SW_PROTO_READ(length_xor, in.u16());
  if (!parity_group_ok(fragment_count, group_first, group_size)) return invalid("parity group");
  // Compared before reading, so 1153 and 1155 bytes both give "parity payload" instead of
  // truncated or trailing bytes.
  if (in.remaining() != kMaxFragmentPayload) return invalid("parity payload");
  SW_PROTO_READ(payload, in.bytes(kMaxFragmentPayload));
  return Parity{frame_id, fragment_count, group_first, group_size, length_xor, payload};
}

base::Result<DisplayReport, ProtocolError> decode_display_report(base::ByteReader& in) {
  SW_PROTO_READ(version, in.u8());
  if (version != kDisplayReportVersion) return invalid("display report version");
  SW_PROTO_READ(sequence, in.u32());
  SW_PROTO_READ(delivered, in.u32());
  SW_PROTO_READ(dropped, in.u32());
  return DisplayReport{sequence, delivered, dropped};
}

}  // namespace protocol::video
