/*
 * Turns control messages into bytes and back. On the way out, encode_into appends the tag and
 * picks the write overload for the message's type; encode_body uses that for a bare body and
 * encode_frame for a body behind a length header. On the way in, FrameDecoder collects stream
 * bytes, cuts off one frame at a time and hands its body to decode_message, which lets read_fields
 * choose a reader by tag and then insists that no byte is left. Writers and readers mirror each
 * other, so a change to a field or limit must be made on both sides.
 */
#include "protocol/control.hpp"

#include <algorithm>

#include "protocol/detail/frame.hpp"
#include "protocol/detail/read.hpp"

namespace protocol::control {

using protocol::detail::invalid;
using protocol::detail::too_long;

namespace {

constexpr std::uint8_t kWantsPointer = 1u << 0;
constexpr std::uint8_t kPhysicalSize = 1u << 1;
// Shares bit 0 with kWantsPointer without a clash: this one belongs to the features byte of
// HelloAccept, the two above to the capabilities byte of Hello.
constexpr std::uint8_t kPointerForwarding = 1u << 0;

bool side_ok(std::uint16_t v, std::uint16_t max) { return v >= 1 && v <= max; }
// Both ends are allowed. The unit is thousandths of a hertz, so 60 Hz is 60000.
bool rate_ok(std::uint32_t mhz) {
  return mhz >= kMinRefreshMillihertz && mhz <= kMaxRefreshMillihertz;
}

// The enums start at 0 but travel from 1, which leaves 0 invalid on the wire: RejectReason::Busy
// (1) is sent as 2. Readers check the range and then subtract 1.
template <class T>
std::uint8_t wire_enum(T value) {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(value) + 1);
}

// The magic is judged before the version is read, so a peer speaking something else gets
// bad_magic, while a peer with another version gets an error that carries its number.
// SW_PROTO_READ binds the value or leaves the function with the error.
base::Result<void, ProtocolError> read_magic_and_version(base::ByteReader& in) {
  SW_PROTO_READ(magic, in.array<4>());
  if (magic != kMagic) return base::Err{ProtocolError::bad_magic()};
  SW_PROTO_READ(version, in.u16());
  if (version != kProtocolVersion) return base::Err{ProtocolError::version_mismatch(version)};
  return base::ok;
}

// ---- writers, one per tag; each tests its fields before appending ----

base::Result<void, ProtocolError> write(const Hello& h, base::Bytes& out) {
  if (!side_ok(h.display_width, kMaxDisplaySide)) return invalid("display width");
  if (!side_ok(h.display_height, kMaxDisplaySide)) return invalid("display height");
  if (!rate_ok(h.refresh_millihertz)) return invalid("refresh rate");
  // The physical size has its own limit, 4095 a side against 8192 for the display, and is tested
  // only when present.
  if (h.physical_size && (!side_ok(h.physical_size->width, kMaxPhysicalSide) ||
                          !side_ok(h.physical_size->height, kMaxPhysicalSide))) {
    return invalid("physical size");
  }
  base::ByteWriter w(out);
  w.bytes(kMagic).u16(kProtocolVersion);
  w.u16(h.display_width).u16(h.display_height).u32(h.refresh_millihertz).u8(h.decoders.bits());
  // Wanting the pointer and sending a size gives 1 | 2 = 3.
  const std::uint8_t caps =
      static_cast<std::uint8_t>((h.wants_pointer ? kWantsPointer : 0) |
                                (h.physical_size ? kPhysicalSize : 0));
  // With neither feature the byte is left out, not sent as 0: decode_hello takes the end of the
  // body as "no capabilities" and refuses a zero byte.
  if (caps != 0) w.u8(caps);
  // A present size has already set its bit, so the capabilities byte is sure to stand before these
  // four bytes.
  if (h.physical_size) w.u16(h.physical_size->width).u16(h.physical_size->height);
  return base::ok;
}

base::Result<void, ProtocolError> write(const HelloAccept& a, base::Bytes& out) {
  if (a.video_port == 0) return invalid("video port");
  if (!side_ok(a.stream_width, kMaxDisplaySide)) return invalid("stream width");
  if (!side_ok(a.stream_height, kMaxDisplaySide)) return invalid("stream height");
  if (!rate_ok(a.frame_rate_millihertz)) return invalid("frame rate");
  base::ByteWriter w(out);
  w.u16(kProtocolVersion).u32(a.session_id).u16(a.video_port).u8(wire_enum(a.codec));
  w.u16(a.stream_width).u16(a.stream_height).u32(a.frame_rate_millihertz);
  // Appends its two bytes straight to out, between two writes made through w, so these statements
  // must keep their order to match decode_hello_accept.
  orientation::encode_choice(a.orientation, out);
  // Sent only when forwarding is on; a body that ends after the orientation means off.
  if (a.pointer_forwarding) w.u8(kPointerForwarding);
  return base::ok;
}

base::Result<void, ProtocolError> write(const Reject& r, base::Bytes& out) {
  base::ByteWriter(out).u16(r.host_version).u8(wire_enum(r.reason));
  return base::ok;
}

base::Result<void, ProtocolError> write(const Goodbye& g, base::Bytes& out) {
  out.push_back(wire_enum(g.reason));
  return base::ok;
}

base::Result<void, ProtocolError> write(const InputStatus& s, base::Bytes& out) {
  out.push_back(s.on ? 1 : 0);
  return base::ok;
}

base::Result<void, ProtocolError> write(const InputCapabilities& c, base::Bytes& out) {
  return input::encode_capabilities(c, out);
}
base::Result<void, ProtocolError> write(const Touch& t, base::Bytes& out) {
  return input::encode_touch(t, out);
}
base::Result<void, ProtocolError> write(const Pen& p, base::Bytes& out) {
  return input::encode_pen(p, out);
}

// The message is an array of fixed size, so there is nothing to test: the fields take 4 + 2 + 32 =
// 38 bytes.
base::Result<void, ProtocolError> write(const HandshakeStart& s, base::Bytes& out) {
  base::ByteWriter(out).bytes(kMagic).u16(kProtocolVersion).bytes(s.message);
  return base::ok;
}

base::Result<void, ProtocolError> write(const Handshake& h, base::Bytes& out) {
  // No length is written, since the message runs to the end of the body. An empty one would leave
  // a bare tag, which read_handshake refuses.
  if (h.message.empty()) return invalid("handshake");
  if (h.message.size() > kMaxHandshakeMessage) {
    return too_long(h.message.size(), kMaxHandshakeMessage);
  }
  base::ByteWriter(out).bytes(h.message);
  return base::ok;
}

base::Result<void, ProtocolError> write(const Sealed& s, base::Bytes& out) {
  // Sixteen bytes would be a tag around nothing, so 17 is the least. The upper limit of 4095
  // leaves room for the message's own tag byte in a 4096-byte frame body.
  if (s.payload.size() <= kSealedTagSize) return invalid("sealed");
  if (s.payload.size() > kMaxSealed) return too_long(s.payload.size(), kMaxSealed);
  base::ByteWriter(out).bytes(s.payload);
  return base::ok;
}

base::Result<void, ProtocolError> write(const Introduce& i, base::Bytes& out) {
  return auth::encode_introduce(i, out);
}

base::Result<void, ProtocolError> write(const PairChallenge& c, base::Bytes& out) {
  base::ByteWriter(out).bytes(c.spake2_message).bytes(c.proof);
  return base::ok;
}

base::Result<void, ProtocolError> write(const PairProof& p, base::Bytes& out) {
  base::ByteWriter(out).bytes(p.proof);
  return base::ok;
}

base::Result<void, ProtocolError> write(const AuthResult& r, base::Bytes& out) {
  return auth::encode_auth_result(r, out);
}

base::Result<void, ProtocolError> write(const NewOrientation& o, base::Bytes& out) {
  orientation::encode_choice(o, out);
  return base::ok;
}

base::Result<void, ProtocolError> write(const DeviceHeld& d, base::Bytes& out) {
  out.push_back(orientation::orientation_to_wire(d.orientation));
  return base::ok;
}

base::Result<void, ProtocolError> write(const PointerShape& s, base::Bytes& out) {
  return pointer::encode_shape_chunk(s, out);
}

// Writes nothing, because encode_into has already appended the tag and that is the whole body.
base::Result<void, ProtocolError> write(const Empty&, base::Bytes&) { return base::ok; }

// ---- readers of the smaller tags ----

base::Result<ControlMessage, ProtocolError> read_reject(base::ByteReader& in) {
  // The version is kept but not compared, so a device can still read a refusal from a host whose
  // version differs from its own.
  SW_PROTO_READ(version, in.u16());
  SW_PROTO_READ(reason, in.u8());
  // The range test must come before the subtraction: 0 would become -1 and 5 would name no reason.
  if (reason < 1 || reason > 4) return invalid("reject reason");
  return Reject{version, static_cast<RejectReason>(reason - 1)};
}

base::Result<ControlMessage, ProtocolError> read_goodbye(base::ByteReader& in) {
  SW_PROTO_READ(reason, in.u8());
  if (reason < 1 || reason > 4) return invalid("goodbye reason");
  return Goodbye{static_cast<GoodbyeReason>(reason - 1)};
}

base::Result<ControlMessage, ProtocolError> read_input_status(base::ByteReader& in) {
  SW_PROTO_READ(on, in.u8());
  // Values above 1 are refused instead of being read as true, so each state has a single wire
  // form.
  if (on > 1) return invalid("input status");
  return InputStatus{on == 1};
}

base::Result<ControlMessage, ProtocolError> read_handshake_start(base::ByteReader& in) {
  SW_TRY_VOID(read_magic_and_version(in));
  SW_PROTO_READ(message, in.array<kHandshakeStartMessageSize>());
  return HandshakeStart{message};
}

base::Result<ControlMessage, ProtocolError> read_handshake(base::ByteReader& in) {
  const base::ByteSpan rest = in.rest();
  if (rest.empty()) return invalid("handshake");
  if (rest.size() > kMaxHandshakeMessage) return too_long(rest.size(), kMaxHandshakeMessage);
  // The bytes must be marked as read, or decode_message would report them as trailing. The span
  // taken above stays usable, and the next line copies from it.
  in.skip(rest.size());
  return Handshake{base::Bytes(rest.begin(), rest.end())};
}

base::Result<ControlMessage, ProtocolError> read_sealed(base::ByteReader& in) {
  const base::ByteSpan rest = in.rest();
  // The same bounds as in the Sealed writer. Only the size is checked here; the payload is passed
  // on still sealed.
  if (rest.size() <= kSealedTagSize) return invalid("sealed");
  if (rest.size() > kMaxSealed) return too_long(rest.size(), kMaxSealed);
  in.skip(rest.size());
  return Sealed{base::Bytes(rest.begin(), rest.end())};
}

base::Result<ControlMessage, ProtocolError> read_pair_proof(base::ByteReader& in) {
  SW_PROTO_READ(proof, in.array<auth::kProofSize>());
  return PairProof{proof};
}

base::Result<ControlMessage, ProtocolError> read_device_held(base::ByteReader& in) {
  SW_PROTO_READ(byte, in.u8());
  auto o = orientation::orientation_from_wire(byte);
  if (!o) return invalid("orientation");
  return DeviceHeld{*o};
}

// Lifts a field reader's record into the message variant.
template <class T>
base::Result<ControlMessage, ProtocolError> lift(base::Result<T, ProtocolError> r) {
  // Passes the error on unchanged, so callers see the field reader's own reason.
  if (!r.ok()) return base::Err{std::move(r).error()};
  return ControlMessage(std::move(r).value());
}

// The case numbers must follow the order of ControlMessage, because tag_of derives the tag from
// the variant index. A type inserted in the middle shifts the later tags on the sending side while
// these cases stay put; a new one goes at the end, with a case here and a write overload.
base::Result<ControlMessage, ProtocolError> read_fields(std::uint8_t tag, base::ByteReader& in) {
  switch (tag) {
    case 1: return lift(decode_hello(in));
    case 2: return lift(decode_hello_accept(in));
    case 3: return read_reject(in);
    case 4: return read_goodbye(in);
    case 5: return read_input_status(in);
    case 6: return lift(input::decode_capabilities(in));
    case 7: return lift(input::decode_touch(in));
    case 8: return lift(input::decode_pen(in));
    case 9: return read_handshake_start(in);
    case 10: return read_handshake(in);
    case 11: return read_sealed(in);
    case 12: return lift(auth::decode_introduce(in));
    case 13: return lift(auth::decode_pair_challenge(in));
    case 14: return read_pair_proof(in);
    case 15: return lift(auth::decode_auth_result(in));
    case 16: return lift(orientation::decode_choice(in));
    case 17: return read_device_held(in);
    case 18: return lift(pointer::decode_shape_chunk(in));
    // Reads nothing; a byte after the tag is caught by decode_message.
    case 19: return ControlMessage(Empty{});
    default: return base::Err{ProtocolError::unknown_message(tag)};
  }
}

}  // namespace

std::string_view to_string(RejectReason reason) {
  switch (reason) {
    case RejectReason::UnsupportedVersion: return "UnsupportedVersion";
    case RejectReason::Busy: return "Busy";
    case RejectReason::InvalidHello: return "InvalidHello";
    case RejectReason::NoCommonCodec: return "NoCommonCodec";
  }
  // Reached only for a value outside the enumerators, such as one made by a cast. Without a
  // default case, compilers can warn when a new enumerator has no text.
  return "unknown";
}

std::string_view to_string(GoodbyeReason reason) {
  switch (reason) {
    case GoodbyeReason::Stopped: return "Stopped";
    case GoodbyeReason::PipelineFailed: return "PipelineFailed";
    case GoodbyeReason::TimedOut: return "TimedOut";
    case GoodbyeReason::Other: return "Other";
  }
  return "unknown";
}

base::Result<void, ProtocolError> encode_into(const ControlMessage& message, base::Bytes& out) {
  // The tag goes in before the fields are tested, so even a writer that refuses its message leaves
  // this byte in out.
  out.push_back(tag_of(message));
  // Overload resolution picks the writer by the type held, so a variant member with no matching
  // write does not compile.
  return std::visit([&out](const auto& m) { return write(m, out); }, message);
}

base::Result<base::Bytes, ProtocolError> encode_body(const ControlMessage& message) {
  base::Bytes body;
  SW_TRY_VOID(encode_into(message, body));
  // 4079 is what survives sealing: 16 bytes of seal make 4095, and the Sealed message's tag makes
  // 4096, the largest frame body.
  if (body.size() > kMaxBody) return too_long(body.size(), kMaxBody);
  return body;
}

base::Result<base::Bytes, ProtocolError> encode_frame(const ControlMessage& message) {
  // Four placeholder bytes hold room for the header, so the body is built in its final place and
  // finish_frame fills in the length once it is known.
  base::Bytes frame(kFrameHeaderSize, 0);
  SW_TRY_VOID(encode_into(message, frame));
  SW_TRY_VOID(detail::finish_frame(frame));
  return frame;
}

namespace detail {
base::Result<void, ProtocolError> finish_frame(base::Bytes& frame) {
  // The frame must already contain its four header bytes, as the subtraction is unsigned. They are
  // not counted: an Empty message makes a five-byte frame with length 1.
  const std::size_t body = frame.size() - kFrameHeaderSize;
  if (body > kMaxFrameBody) return too_long(body, kMaxFrameBody);
  // Overwrites the placeholder instead of appending. The cast loses nothing, since the size was
  // just limited to 4096.
  base::SpanWriter(std::span(frame).first(kFrameHeaderSize)).u32(static_cast<std::uint32_t>(body));
  return base::ok;
}
}  // namespace detail

base::Result<ControlMessage, ProtocolError> decode_message(std::span<const std::uint8_t> body) {
  // There must be a tag byte before body[0] and subspan(1) may be used.
  if (body.empty()) return base::Err{ProtocolError::truncated()};
  base::ByteReader in(body.subspan(1));
  // One object returned on every path, so the message is not moved on the way.
  auto message = read_fields(body[0], in);
  // Leftover bytes are looked at only after a successful read, so an earlier and more exact error
  // is kept. Each reader must therefore consume all that it accepts.
  if (message.ok() && !in.empty()) message = base::Err{ProtocolError::trailing_bytes()};
  return message;
}

base::Result<Hello, ProtocolError> decode_hello(base::ByteReader& in) {
  SW_TRY_VOID(read_magic_and_version(in));
  SW_PROTO_READ(width, in.u16());
  SW_PROTO_READ(height, in.u16());
  SW_PROTO_READ(refresh, in.u32());
  SW_PROTO_READ(decoders, in.u8());
  // The set has three bits: 0 would offer no codec and anything above 7 uses an unknown bit.
  if (decoders < 1 || decoders > 7) return invalid("decoders");
  // The sizes and the rate are judged after the fixed fields have been read, so a body cut short
  // reports that first, even if its width is also bad.
  if (!side_ok(width, kMaxDisplaySide)) return invalid("display width");
  if (!side_ok(height, kMaxDisplaySide)) return invalid("display height");
  if (!rate_ok(refresh)) return invalid("refresh rate");
  Hello h;
  h.display_width = width;
  h.display_height = height;
  h.refresh_millihertz = refresh;
  h.decoders = CodecSet(decoders);
  // The short form without capabilities is complete here; wants_pointer stays false and
  // physical_size stays empty.
  if (in.empty()) return h;
  SW_PROTO_READ(caps, in.u8());
  if (caps == 0) return invalid("client capabilities");
  if (caps & kPhysicalSize) {
    SW_PROTO_READ(pw, in.u16());
    SW_PROTO_READ(ph, in.u16());
    if (!side_ok(pw, kMaxPhysicalSide) || !side_ok(ph, kMaxPhysicalSide)) {
      return invalid("physical size");
    }
    h.physical_size = PhysicalSize{pw, ph};
  }
  // Unknown bits are tested after the size is read. Capabilities 4 fail here at once, while 6
  // (bits 1 and 2) first read four bytes, so a short body or a bad size is reported before the
  // unknown bit.
  if (caps > (kWantsPointer | kPhysicalSize)) return invalid("client capabilities");
  h.wants_pointer = (caps & kWantsPointer) != 0;
  return h;
}

base::Result<HelloAccept, ProtocolError> decode_hello_accept(base::ByteReader& in) {
  SW_PROTO_READ(version, in.u16());
  // Judged before the other fields are read, because their layout is only known for this version.
  // There is no magic in this message.
  if (version != kProtocolVersion) return base::Err{ProtocolError::version_mismatch(version)};
  SW_PROTO_READ(session_id, in.u32());
  SW_PROTO_READ(port, in.u16());
  SW_PROTO_READ(codec, in.u8());
  if (codec < 1 || codec > 3) return invalid("codec");
  SW_PROTO_READ(width, in.u16());
  SW_PROTO_READ(height, in.u16());
  SW_PROTO_READ(rate, in.u32());
  SW_PROTO_TRY(choice, orientation::decode_choice(in));
  bool pointer_forwarding = false;
  if (!in.empty()) {
    SW_PROTO_READ(features, in.u8());
    // An exact match: unknown bits are refused, and so is 0, since the writer leaves the byte out
    // when forwarding is off.
    if (features != kPointerForwarding) return invalid("session features");
    pointer_forwarding = true;
  }
  // These ranges wait until the optional byte is dealt with, so a bad features byte is reported
  // ahead of a zero port.
  if (port == 0) return invalid("video port");
  if (!side_ok(width, kMaxDisplaySide)) return invalid("stream width");
  if (!side_ok(height, kMaxDisplaySide)) return invalid("stream height");
  if (!rate_ok(rate)) return invalid("frame rate");
  HelloAccept a;
  a.session_id = session_id;
  a.video_port = port;
  a.codec = static_cast<Codec>(codec - 1);
  a.stream_width = width;
  a.stream_height = height;
  a.frame_rate_millihertz = rate;
  a.orientation = choice;
  a.pointer_forwarding = pointer_forwarding;
  return a;
}

void FrameDecoder::push(std::span<const std::uint8_t> bytes) {
  // Drops the frames already taken before appending. With 100 bytes buffered and start_ at 60, the
  // 40 unread bytes move to the front and start_ returns to 0.
  if (start_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

base::Result<std::optional<ControlMessage>, ProtocolError> FrameDecoder::next_message() {
  const auto available = std::span<const std::uint8_t>(buffer_).subspan(start_);
  base::ByteReader header(available);
  auto length = header.u32();
  // Fewer than four bytes is not an error, only a header still on its way. start_ has not moved,
  // so the next call reads it again from the beginning.
  if (!length) return std::optional<ControlMessage>();
  if (*length == 0) return invalid("frame length");
  // The length is refused as soon as the header is in, without waiting for the body, so a huge
  // value never makes the decoder collect that much. It also keeps the sum below small.
  if (*length > kMaxFrameBody) return too_long(*length, kMaxFrameBody);
  const std::size_t frame_size = kFrameHeaderSize + *length;
  if (available.size() < frame_size) return std::optional<ControlMessage>();
  // Decoding copies into the message, so the frame is taken before returning.
  auto message = decode_message(available.subspan(kFrameHeaderSize, *length));
  // The frame is taken whether or not its body decoded, which is why the error is returned only
  // further down. Returning it earlier would make the same bad body come up on each call.
  start_ += frame_size;
  // When all is taken the buffer is emptied at once, so the next push has nothing to move.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  if (!message.ok()) return base::Err{std::move(message).error()};
  // The first in_place builds the Result's value and the second the optional's, so the message is
  // moved straight into its final place without a temporary optional.
  return base::Result<std::optional<ControlMessage>, ProtocolError>(std::in_place, std::in_place,
                                                                    std::move(message).value());
}

}  // namespace protocol::control
