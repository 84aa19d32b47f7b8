#pragma once
// Plaintext video datagrams and their feedback. Every datagram starts with
//
//   kind (1, 1..9) | session_id (4)
//
// and is at most 1176 bytes. Decoded fragments and parity refer to their
// payload inside the received bytes, which must outlive the Datagram.

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "protocol/error.hpp"
#include "protocol/pointer.hpp"

namespace protocol::video {

inline constexpr std::size_t kDatagramHeaderSize = 5;
inline constexpr std::size_t kMaxDatagram = 1176;
inline constexpr std::size_t kMaxFragmentPayload = 1154;
inline constexpr std::size_t kFragmentHeaderSize = 22;  // with kind and session id
inline constexpr std::uint16_t kMaxFragmentCount = 4096;
inline constexpr std::size_t kMaxNackRanges = 32;
inline constexpr std::uint16_t kMinParityGroup = 2;
inline constexpr std::uint16_t kMaxParityGroup = 64;
inline constexpr std::size_t kParityDatagramSize = 1171;

// Kind 1, host to device: one slice of an encoded frame.
//   frame_id (4) | flags (1): bit 0 keyframe | capture_us (8) |
//   fragment_index (2) | fragment_count (2) | payload (rest, 1..1154)
struct Fragment {
  std::uint32_t frame_id = 0;
  bool keyframe = false;
  std::uint64_t capture_us = 0;      // host monotonic clock
  std::uint16_t fragment_index = 0;  // below fragment_count
  std::uint16_t fragment_count = 0;  // 1..4096
  std::span<const std::uint8_t> payload;

  friend bool operator==(const Fragment& a, const Fragment& b);
};

// Fragments first .. first + count - 1 of one frame.
struct FragmentRange {
  std::uint16_t first = 0;
  std::uint16_t count = 0;  // at least 1; first + count at most 4096

  friend bool operator==(const FragmentRange&, const FragmentRange&) = default;
};

// Kind 2, device to host: the fragments of a frame it has not received.
//   frame_id (4) | range count (1, 1..32) | per range: first (2), count (2)
struct Nack {
  std::uint32_t frame_id = 0;
  std::vector<FragmentRange> ranges;

  friend bool operator==(const Nack&, const Nack&) = default;
};

// Kind 3, device to host: no fields.
struct KeyframeRequest {
  friend bool operator==(const KeyframeRequest&, const KeyframeRequest&) = default;
};

// Kind 4, device to host: probe_id (4) | device_time (8).
struct ClockProbe {
  std::uint32_t probe_id = 0;
  std::uint64_t device_time = 0;

  friend bool operator==(const ClockProbe&, const ClockProbe&) = default;
};

// Kind 5, host to device:
//   probe_id (4) | device_time (8) | host_received_us (8) | host_sent_us (8)
struct ClockEcho {
  std::uint32_t probe_id = 0;
  std::uint64_t device_time = 0;
  std::uint64_t host_received_us = 0;
  std::uint64_t host_sent_us = 0;

  friend bool operator==(const ClockEcho&, const ClockEcho&) = default;
};

// Kind 6, device to host: version (1) = 1, then these 36 bytes in order.
struct ReceiverReport {
  std::uint32_t sequence = 0;
  std::uint32_t interval_us = 0;         // 1..10000000
  std::uint32_t bytes_received = 0;
  std::uint32_t fragments_expected = 0;
  std::uint32_t fragments_lost = 0;      // at most fragments_expected
  std::uint16_t delay_samples = 0;
  std::uint32_t delay_min_us = 0;        // 0 without samples
  std::uint32_t delay_max_us = 0;        // 0 without samples, else >= delay_min_us
  std::uint32_t round_trip_us = 0;       // at most 10000000; 0 = none measured
  std::uint16_t frame_timeout_ms = 0;    // 1..10000

  // The first broken rule: interval, lost, delay, frame timeout, round trip.
  base::Result<void, ProtocolError> validate() const;

  friend bool operator==(const ReceiverReport&, const ReceiverReport&) = default;
};

// Kind 7, host to device: the XOR of fragments group_first ..
// group_first + group_size - 1, each zero-padded to 1154 bytes.
//   frame_id (4) | fragment_count (2) | group_first (2) | group_size (2) |
//   length_xor (2) | payload (1154)
struct Parity {
  std::uint32_t frame_id = 0;
  std::uint16_t fragment_count = 0;  // 1..4096
  std::uint16_t group_first = 0;
  std::uint16_t group_size = 0;      // 2..64, group within fragment_count
  std::uint16_t length_xor = 0;      // XOR of the group's payload lengths
  std::span<const std::uint8_t> payload;  // exactly 1154 bytes

  friend bool operator==(const Parity& a, const Parity& b);
};

// Kind 9, device to host: version (1) = 1 | sequence (4) |
// frames_delivered (4) | frames_dropped (4). The counts are running totals.
struct DisplayReport {
  std::uint32_t sequence = 0;
  std::uint32_t frames_delivered = 0;
  std::uint32_t frames_dropped = 0;

  friend bool operator==(const DisplayReport&, const DisplayReport&) = default;
};

using Report = ReceiverReport;              // kind 6
using Pointer = pointer::PointerPosition;   // kind 8

// The kind's fields. The order is the wire's: kind = index + 1.
using DatagramBody = std::variant<Fragment,         // 1
                                  Nack,             // 2
                                  KeyframeRequest,  // 3
                                  ClockProbe,       // 4
                                  ClockEcho,        // 5
                                  Report,           // 6
                                  Parity,           // 7
                                  Pointer,          // 8
                                  DisplayReport>;   // 9

struct Datagram {
  std::uint32_t session_id = 0;
  DatagramBody body;

  std::uint8_t kind() const { return static_cast<std::uint8_t>(body.index() + 1); }

  friend bool operator==(const Datagram&, const Datagram&) = default;
};

// Clears `out` and writes the datagram into it; `out` keeps its capacity, so
// one buffer serves every send. On failure `out` is not to be sent.
base::Result<void, ProtocolError> encode_datagram(const Datagram& datagram, base::Bytes& out);

// One received datagram. Payload spans point into `bytes`.
base::Result<Datagram, ProtocolError> decode_datagram(std::span<const std::uint8_t> bytes);

// Field readers on a cursor just past the session id.
base::Result<Fragment, ProtocolError> decode_fragment(base::ByteReader& in);
base::Result<Nack, ProtocolError> decode_nack(base::ByteReader& in);
base::Result<ReceiverReport, ProtocolError> decode_report(base::ByteReader& in);
base::Result<Parity, ProtocolError> decode_parity(base::ByteReader& in);
base::Result<DisplayReport, ProtocolError> decode_display_report(base::ByteReader& in);

}  // namespace protocol::video
