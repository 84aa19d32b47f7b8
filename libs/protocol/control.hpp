#pragma once
// Control messages and the length-prefixed frames that carry them over a byte
// stream.
//
//   frame: length (4, 1..4096) | body: tag (1) | the tag's fields
//
// The tag is the message's position in ControlMessage plus one. The same body
// travels in a multiplexer control record and sealed inside a Sealed message.
// Codecs are pure functions; a FrameDecoder belongs to its stream's one reader.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "protocol/auth.hpp"
#include "protocol/error.hpp"
#include "protocol/input.hpp"
#include "protocol/orientation.hpp"
#include "protocol/pointer.hpp"
#include "protocol/protocol.hpp"

namespace protocol::control {

inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::size_t kMaxFrameBody = 4096;
inline constexpr std::size_t kMaxFrame = kFrameHeaderSize + kMaxFrameBody;
// Largest plaintext body that still fits sealed inside a frame.
inline constexpr std::size_t kMaxBody = 4079;
inline constexpr std::size_t kMaxHandshakeMessage = 128;
inline constexpr std::size_t kHandshakeStartMessageSize = 32;
inline constexpr std::size_t kSealedTagSize = 16;
inline constexpr std::size_t kMaxSealed = 4095;

inline constexpr std::uint16_t kMaxDisplaySide = 8192;
inline constexpr std::uint32_t kMinRefreshMillihertz = 1000;
inline constexpr std::uint32_t kMaxRefreshMillihertz = 480000;
inline constexpr std::uint16_t kMaxPhysicalSide = 4095;

struct PhysicalSize {
  std::uint16_t width = 0;   // 1..4095, in the device's own unit
  std::uint16_t height = 0;  // 1..4095

  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

// Tag 1, device to host:
//   magic "SWON" (4) | version (2) | display_width (2) | display_height (2) |
//   refresh_millihertz (4) | decoders (1) | [capabilities (1): bit 0
//   wants_pointer, bit 1 physical size follows | [width (2) | height (2)]]
struct Hello {
  std::uint16_t display_width = 0;        // 1..8192
  std::uint16_t display_height = 0;       // 1..8192
  std::uint32_t refresh_millihertz = 0;   // 1000..480000
  CodecSet decoders;                      // 1..7 on the wire
  bool wants_pointer = false;             // the device shows the host's pointer
  std::optional<PhysicalSize> physical_size;

  friend bool operator==(const Hello&, const Hello&) = default;
};

// Tag 2, host to device:
//   version (2) | session_id (4) | video_port (2) | codec + 1 (1) |
//   stream_width (2) | stream_height (2) | frame_rate_millihertz (4) |
//   orientation choice (2) | [features (1): bit 0 pointer_forwarding]
struct HelloAccept {
  std::uint32_t session_id = 0;
  std::uint16_t video_port = 0;            // non-zero
  Codec codec = Codec::H264;
  std::uint16_t stream_width = 0;          // 1..8192
  std::uint16_t stream_height = 0;         // 1..8192
  std::uint32_t frame_rate_millihertz = 0; // 1000..480000
  orientation::OrientationChoice orientation;
  bool pointer_forwarding = false;

  friend bool operator==(const HelloAccept&, const HelloAccept&) = default;
};

enum class RejectReason : std::uint8_t {
  UnsupportedVersion = 0,
  Busy = 1,
  InvalidHello = 2,
  NoCommonCodec = 3,
};
// "UnsupportedVersion", "Busy", "InvalidHello", "NoCommonCodec".
std::string_view to_string(RejectReason reason);

// Tag 3: host_version (2) | reason + 1 (1).
struct Reject {
  std::uint16_t host_version = kProtocolVersion;  // any value is read
  RejectReason reason = RejectReason::InvalidHello;

  friend bool operator==(const Reject&, const Reject&) = default;
};

enum class GoodbyeReason : std::uint8_t {
  Stopped = 0,
  PipelineFailed = 1,
  TimedOut = 2,
  Other = 3,
};
// "Stopped", "PipelineFailed", "TimedOut", "Other".
std::string_view to_string(GoodbyeReason reason);

// Tag 4: reason + 1 (1).
struct Goodbye {
  GoodbyeReason reason = GoodbyeReason::Stopped;

  friend bool operator==(const Goodbye&, const Goodbye&) = default;
};

// Tag 5: on (1), 0 or 1. Whether the host applies touch and pen input.
struct InputStatus {
  bool on = false;

  friend bool operator==(const InputStatus&, const InputStatus&) = default;
};

// Tag 9, in the clear: magic "SWON" (4) | version (2) | first Noise message (32).
struct HandshakeStart {
  std::array<std::uint8_t, kHandshakeStartMessageSize> message{};

  friend bool operator==(const HandshakeStart&, const HandshakeStart&) = default;
};

// Tag 10, in the clear: one Noise message, 1..128 bytes (the rest of the body).
struct Handshake {
  base::Bytes message;

  friend bool operator==(const Handshake&, const Handshake&) = default;
};

// Tag 11: a sealed body and its 16-byte tag, 17..4095 bytes (the rest).
struct Sealed {
  base::Bytes payload;

  friend bool operator==(const Sealed&, const Sealed&) = default;
};

// Tag 17: orientation + 1 (1). How the device is being held.
struct DeviceHeld {
  orientation::Orientation orientation = orientation::Orientation::Landscape;

  friend bool operator==(const DeviceHeld&, const DeviceHeld&) = default;
};

// Tag 19: no fields. A running session reads it and does nothing.
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};

// Messages whose record lives with its own codec.
using InputCapabilities = input::InputCapabilities;  // tag 6
using Touch = input::TouchFrame;                     // tag 7
using Pen = input::PenEvent;                         // tag 8
using Introduce = auth::Introduce;                   // tag 12
using PairChallenge = auth::PairChallenge;           // tag 13
using PairProof = auth::PairProof;                   // tag 14
using AuthResult = auth::AuthResult;                 // tag 15
using NewOrientation = orientation::OrientationChoice;  // tag 16
using PointerShape = pointer::PointerShapeChunk;     // tag 18

// One control message. The order is the wire's: tag = index + 1.
using ControlMessage = std::variant<Hello,              // 1
                                    HelloAccept,        // 2
                                    Reject,             // 3
                                    Goodbye,            // 4
                                    InputStatus,        // 5
                                    InputCapabilities,  // 6
                                    Touch,              // 7
                                    Pen,                // 8
                                    HandshakeStart,     // 9
                                    Handshake,          // 10
                                    Sealed,             // 11
                                    Introduce,          // 12
                                    PairChallenge,      // 13
                                    PairProof,          // 14
                                    AuthResult,         // 15
                                    NewOrientation,     // 16
                                    DeviceHeld,         // 17
                                    PointerShape,       // 18
                                    Empty>;             // 19

// The wire tag of a message, 1..19.
inline std::uint8_t tag_of(const ControlMessage& message) {
  return static_cast<std::uint8_t>(message.index() + 1);
}

// Appends the body (tag and fields) to `out`. On failure `out` holds a partial
// body and is not to be used.
base::Result<void, ProtocolError> encode_into(const ControlMessage& message, base::Bytes& out);

// The body alone, at most 4079 bytes: what gets sealed into a Sealed message.
base::Result<base::Bytes, ProtocolError> encode_body(const ControlMessage& message);

// The whole frame: the 4-byte length, then the body (at most 4096 bytes).
base::Result<base::Bytes, ProtocolError> encode_frame(const ControlMessage& message);

// One body, tag byte first. Every byte must belong to the message.
base::Result<ControlMessage, ProtocolError> decode_message(std::span<const std::uint8_t> body);

// Field readers of tags 1 and 2, on a cursor just past the tag byte.
base::Result<Hello, ProtocolError> decode_hello(base::ByteReader& in);
base::Result<HelloAccept, ProtocolError> decode_hello_accept(base::ByteReader& in);

// Cuts a byte stream into messages. A bad body consumes its frame and the
// next frame can follow; a bad length (0 or above 4096) stays in the buffer,
// so every later call fails the same way and the reader must give up the
// stream. Taken frames only advance a start offset; the unread bytes move to
// the front once per push, so each byte is moved at most once.
class FrameDecoder {
 public:
  FrameDecoder() = default;

  void push(std::span<const std::uint8_t> bytes);

  // A message, nothing until a whole frame is buffered, or the frame's error.
  // Call it in a loop after each push until it yields nothing.
  base::Result<std::optional<ControlMessage>, ProtocolError> next_message();

  // Bytes received that are not yet taken as frames.
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  base::Bytes buffer_;
  std::size_t start_ = 0;  // first byte of buffer_ not yet taken
};

}  // namespace protocol::control
