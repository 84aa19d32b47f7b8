#pragma once
// Touch and pen input from the device (control tags 6, 7 and 8). Readers work
// on a cursor over the message body and validate the whole record; writers
// apply the same rules before they append anything.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "protocol/error.hpp"

namespace protocol::input {

inline constexpr std::size_t kMaxInputSamples = 32;
inline constexpr std::size_t kMaxTouchContacts = 10;

// What the device's pen can report.
struct PenCapabilities {
  bool pressure = false;
  bool tilt = false;
  bool hover = false;
  bool eraser = false;
  bool barrel_button = false;
  bool rotation = false;

  friend bool operator==(const PenCapabilities&, const PenCapabilities&) = default;
};

// Tag 6, 4 bytes:
//   max_touch_contacts (1) | pen flags (1): bit 0 pen, bits 1..6 the pen's
//   abilities, bit 7 zero | pressure_levels (2)
struct InputCapabilities {
  std::uint8_t max_touch_contacts = 0;  // 0..10; 0 = no touch
  std::uint16_t pressure_levels = 0;    // non-zero only with a pressure pen
  std::optional<PenCapabilities> pen;

  base::Result<void, ProtocolError> validate() const;

  friend bool operator==(const InputCapabilities&, const InputCapabilities&) = default;
};

enum class TouchPhase : std::uint8_t { Down = 0, Move = 1, Up = 2, Cancel = 3 };
enum class PenPhase : std::uint8_t { Hover = 0, Down = 1, Move = 2, Up = 3, Leave = 4 };

// "down", "move", "up", "cancel".
std::string_view to_string(TouchPhase phase);
// "hover", "down", "move", "up", "leave".
std::string_view to_string(PenPhase phase);

struct TouchContact {
  std::uint8_t id = 0;  // distinct within its sample
  TouchPhase phase = TouchPhase::Down;
  std::uint16_t x = 0;  // across the display, 0..65535
  std::uint16_t y = 0;  // down the display, 0..65535
  std::uint16_t size = 0;

  friend bool operator==(const TouchContact&, const TouchContact&) = default;
};

struct TouchSample {
  std::uint64_t time_us = 0;  // device clock
  std::vector<TouchContact> contacts;  // 1..10

  friend bool operator==(const TouchSample&, const TouchSample&) = default;
};

// Tag 7:
//   sample count (1) | per sample: time_us (8), contact count (1),
//   per contact: id (1), phase + 1 (1), x (2), y (2), size (2)
struct TouchFrame {
  std::vector<TouchSample> samples;  // 1..32, times never decreasing

  // The first broken rule: sample count, sample times, then per sample the
  // contact count and repeated contact ids.
  base::Result<void, ProtocolError> validate() const;

  friend bool operator==(const TouchFrame&, const TouchFrame&) = default;
};

struct PenSample {
  std::uint64_t time_us = 0;
  PenPhase phase = PenPhase::Hover;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t pressure = 0;
  std::int16_t tilt_x = 0;      // hundredths of a degree, -9000..9000
  std::int16_t tilt_y = 0;      // hundredths of a degree, -9000..9000
  std::uint16_t rotation = 0;   // hundredths of a degree, 0..35999
  bool barrel = false;
  bool eraser = false;          // only together with inverted
  bool inverted = false;

  friend bool operator==(const PenSample&, const PenSample&) = default;
};

// Tag 8:
//   sample count (1) | per sample: time_us (8), phase + 1 (1), x (2), y (2),
//   pressure (2), tilt_x (2, signed), tilt_y (2, signed), rotation (2),
//   buttons (1): bit 0 barrel, bit 1 eraser, bit 2 inverted
struct PenEvent {
  std::vector<PenSample> samples;  // 1..32, times never decreasing

  // The first broken rule: sample count, sample times, then per sample tilt
  // x, tilt y, rotation and the button rule.
  base::Result<void, ProtocolError> validate() const;

  friend bool operator==(const PenEvent&, const PenEvent&) = default;
};

base::Result<void, ProtocolError> encode_capabilities(const InputCapabilities& caps, base::Bytes& out);
base::Result<InputCapabilities, ProtocolError> decode_capabilities(base::ByteReader& in);

base::Result<void, ProtocolError> encode_touch(const TouchFrame& frame, base::Bytes& out);
base::Result<TouchFrame, ProtocolError> decode_touch(base::ByteReader& in);

base::Result<void, ProtocolError> encode_pen(const PenEvent& event, base::Bytes& out);
base::Result<PenEvent, ProtocolError> decode_pen(base::ByteReader& in);

}  // namespace protocol::input
