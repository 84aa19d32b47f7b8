/*
 * Encodes and decodes touch frames, pen events and input capabilities as compact byte records.
 * Each encoder validates its value first and then appends to the caller's buffer, so a refused
 * value adds no bytes. Each decoder reads from the caller's reader and checks counts and codes
 * before using them. The touch and pen decoders finish with the same validate() the encoders use,
 * which covers rules that span fields or samples. Bytes left after the record stay in the reader
 * for the caller to judge.
 */
#include "protocol/input.hpp"

#include "protocol/detail/read.hpp"

namespace protocol::input {

using detail::invalid;

namespace {

constexpr std::uint8_t kPenPresent = 1u << 0;
constexpr std::uint8_t kPenPressure = 1u << 1;
constexpr std::uint8_t kPenTilt = 1u << 2;
constexpr std::uint8_t kPenHover = 1u << 3;
constexpr std::uint8_t kPenEraser = 1u << 4;
constexpr std::uint8_t kPenBarrel = 1u << 5;
constexpr std::uint8_t kPenRotation = 1u << 6;
// Has no meaning yet; a capabilities byte with this bit set is refused.
constexpr std::uint8_t kPenReserved = 1u << 7;

constexpr std::uint8_t kButtonBarrel = 1u << 0;
constexpr std::uint8_t kButtonEraser = 1u << 1;
constexpr std::uint8_t kButtonInverted = 1u << 2;

// Id 1, phase 1, then x, y and size at 2 bytes each.
constexpr std::size_t kTouchContactSize = 8;
// Time 8, phase 1, six 16-bit values (x, y, pressure, two tilts, rotation) and buttons 1. Keep it
// in step with encode_pen, which reserves by it.
constexpr std::size_t kPenSampleSize = 22;

// An eraser end is only ever reported on an inverted pen.
bool buttons_valid(bool eraser, bool inverted) { return !eraser || inverted; }

// Shared by touch and pen. Times may repeat but not go back: 5, 5, 7 passes and 5, 4 fails.
template <class Sample>
base::Result<void, ProtocolError> check_samples(const std::vector<Sample>& samples) {
  if (samples.empty() || samples.size() > kMaxInputSamples) return invalid("input sample count");
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i].time_us < samples[i - 1].time_us) return invalid("input sample time");
  }
  return base::ok;
}

}  // namespace

std::string_view to_string(TouchPhase phase) {
  switch (phase) {
    case TouchPhase::Down: return "down";
    case TouchPhase::Move: return "move";
    case TouchPhase::Up: return "up";
    case TouchPhase::Cancel: return "cancel";
  }
  return "unknown";
}

std::string_view to_string(PenPhase phase) {
  switch (phase) {
    case PenPhase::Hover: return "hover";
    case PenPhase::Down: return "down";
    case PenPhase::Move: return "move";
    case PenPhase::Up: return "up";
    case PenPhase::Leave: return "leave";
  }
  return "unknown";
}

// ---- capabilities ----

base::Result<void, ProtocolError> InputCapabilities::validate() const {
  if (max_touch_contacts > kMaxTouchContacts) return invalid("max touch contacts");
  // A level count needs a pen that reports pressure. The reverse is allowed: a pressure pen may
  // leave the count at 0.
  if (pressure_levels != 0 && !(pen && pen->pressure)) return invalid("pressure levels");
  return base::ok;
}

base::Result<void, ProtocolError> encode_capabilities(const InputCapabilities& caps,
                                                      base::Bytes& out) {
  SW_TRY_VOID(caps.validate());
  std::uint8_t flags = 0;
  if (caps.pen) {
    const PenCapabilities& p = *caps.pen;
    // The present bit is set even when the pen has no features, so a plain pen (1) differs from no
    // pen (0). Pressure and tilt give 1 + 2 + 4 = 7.
    flags = kPenPresent;
    if (p.pressure) flags |= kPenPressure;
    if (p.tilt) flags |= kPenTilt;
    if (p.hover) flags |= kPenHover;
    if (p.eraser) flags |= kPenEraser;
    if (p.barrel_button) flags |= kPenBarrel;
    if (p.rotation) flags |= kPenRotation;
  }
  base::ByteWriter(out).u8(caps.max_touch_contacts).u8(flags).u16(caps.pressure_levels);
  return base::ok;
}

// Reads all four bytes before judging them, so a short record is reported as truncated even if its
// first byte is already out of range.
base::Result<InputCapabilities, ProtocolError> decode_capabilities(base::ByteReader& in) {
  SW_PROTO_READ(contacts, in.u8());
  SW_PROTO_READ(flags, in.u8());
  SW_PROTO_READ(levels, in.u16());
  if (flags & kPenReserved) return invalid("pen capabilities");
  if (contacts > kMaxTouchContacts) return invalid("max touch contacts");
  InputCapabilities caps;
  caps.max_touch_contacts = contacts;
  caps.pressure_levels = levels;
  if (!(flags & kPenPresent)) {
    // Feature bits without the present bit contradict each other. Flags 2, pressure without a pen,
    // is refused rather than read as no pen.
    if (flags != 0) return invalid("pen capabilities");
    if (levels != 0) return invalid("pressure levels");
    return caps;
  }
  if (levels != 0 && !(flags & kPenPressure)) return invalid("pressure levels");
  caps.pen = PenCapabilities{
      .pressure = (flags & kPenPressure) != 0,
      .tilt = (flags & kPenTilt) != 0,
      .hover = (flags & kPenHover) != 0,
      .eraser = (flags & kPenEraser) != 0,
      .barrel_button = (flags & kPenBarrel) != 0,
      .rotation = (flags & kPenRotation) != 0,
  };
  return caps;
}

// ---- touch ----

base::Result<void, ProtocolError> TouchFrame::validate() const {
  SW_TRY_VOID(check_samples(samples));
  for (const TouchSample& s : samples) {
    if (s.contacts.empty() || s.contacts.size() > kMaxTouchContacts) {
      return invalid("touch contact count");
    }
    for (std::size_t i = 1; i < s.contacts.size(); ++i) {
      // Compares each contact with the ones before it, so an id may occur once per sample. It may
      // return in later samples, as a moving finger does.
      for (std::size_t j = 0; j < i; ++j) {
        if (s.contacts[i].id == s.contacts[j].id) return invalid("touch contact id");
      }
    }
  }
  return base::ok;
}

base::Result<void, ProtocolError> encode_touch(const TouchFrame& frame, base::Bytes& out) {
  SW_TRY_VOID(frame.validate());
  // One count byte, then per sample 8 for the time, 1 for the contact count and 8 per contact. One
  // sample with two contacts takes 1 + 9 + 16 = 26 bytes.
  std::size_t size = 1;
  for (const TouchSample& s : frame.samples) size += 9 + kTouchContactSize * s.contacts.size();
  out.reserve(out.size() + size);
  base::ByteWriter w(out);
  w.u8(static_cast<std::uint8_t>(frame.samples.size()));
  for (const TouchSample& s : frame.samples) {
    w.u64(s.time_us).u8(static_cast<std::uint8_t>(s.contacts.size()));
    for (const TouchContact& c : s.contacts) {
      // Phases go out one higher than their enum value, so 0 is not a valid phase on the wire.
      // decode_touch subtracts it again.
      w.u8(c.id).u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(c.phase) + 1));
      w.u16(c.x).u16(c.y).u16(c.size);
    }
  }
  return base::ok;
}

base::Result<TouchFrame, ProtocolError> decode_touch(base::ByteReader& in) {
  SW_PROTO_READ(count, in.u8());
  // Checked before reserve, so the count read from the wire can't ask for more room than the
  // limit.
  if (count == 0 || count > kMaxInputSamples) return invalid("input sample count");
  TouchFrame frame;
  frame.samples.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    TouchSample& s = frame.samples.emplace_back();
    SW_PROTO_READ(time_us, in.u64());
    SW_PROTO_READ(contacts, in.u8());
    if (contacts == 0 || contacts > kMaxTouchContacts) return invalid("touch contact count");
    s.time_us = time_us;
    s.contacts.reserve(contacts);
    for (std::size_t j = 0; j < contacts; ++j) {
      SW_PROTO_READ(id, in.u8());
      SW_PROTO_READ(phase, in.u8());
      // The range is tested before the cast, so no TouchPhase outside the enumeration is created.
      if (phase < 1 || phase > 4) return invalid("touch phase");
      SW_PROTO_READ(x, in.u16());
      SW_PROTO_READ(y, in.u16());
      SW_PROTO_READ(size, in.u16());
      s.contacts.push_back({id, static_cast<TouchPhase>(phase - 1), x, y, size});
    }
  }
  // Catches what the loop doesn't look at: times that go back and contact ids used twice in one
  // sample.
  SW_TRY_VOID(frame.validate());
  return frame;
}

// ---- pen ----

base::Result<void, ProtocolError> PenEvent::validate() const {
  SW_TRY_VOID(check_samples(samples));
  for (const PenSample& s : samples) {
    // Both ends are allowed: -9000 and 9000 pass, 9001 fails.
    if (s.tilt_x < -9000 || s.tilt_x > 9000) return invalid("pen tilt x");
    if (s.tilt_y < -9000 || s.tilt_y > 9000) return invalid("pen tilt y");
    if (s.rotation > 35999) return invalid("pen rotation");
    if (!buttons_valid(s.eraser, s.inverted)) return invalid("pen buttons");
  }
  return base::ok;
}

base::Result<void, ProtocolError> encode_pen(const PenEvent& event, base::Bytes& out) {
  // Must come before the first write, since `out` may already hold earlier bytes of the message.
  SW_TRY_VOID(event.validate());
  out.reserve(out.size() + 1 + kPenSampleSize * event.samples.size());
  base::ByteWriter w(out);
  w.u8(static_cast<std::uint8_t>(event.samples.size()));
  for (const PenSample& s : event.samples) {
    std::uint8_t buttons = 0;
    if (s.barrel) buttons |= kButtonBarrel;
    if (s.eraser) buttons |= kButtonEraser;
    if (s.inverted) buttons |= kButtonInverted;
    w.u64(s.time_us).u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(s.phase) + 1));
    w.u16(s.x).u16(s.y).u16(s.pressure).i16(s.tilt_x).i16(s.tilt_y).u16(s.rotation);
    w.u8(buttons);
  }
  return base::ok;
}

base::Result<PenEvent, ProtocolError> decode_pen(base::ByteReader& in) {
  SW_PROTO_READ(count, in.u8());
  if (count == 0 || count > kMaxInputSamples) return invalid("input sample count");
  PenEvent event;
  event.samples.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    PenSample& s = event.samples.emplace_back();
    SW_PROTO_READ(time_us, in.u64());
    SW_PROTO_READ(phase, in.u8());
    if (phase < 1 || phase > 5) return invalid("pen phase");
    SW_PROTO_READ(x, in.u16());
    SW_PROTO_READ(y, in.u16());
    SW_PROTO_READ(pressure, in.u16());
    SW_PROTO_READ(tilt_x, in.i16());
    SW_PROTO_READ(tilt_y, in.i16());
    SW_PROTO_READ(rotation, in.u16());
    SW_PROTO_READ(buttons, in.u8());
    const bool eraser = (buttons & kButtonEraser) != 0;
    const bool inverted = (buttons & kButtonInverted) != 0;
    // Above 7 means an undefined bit is set. Of the rest, the eraser bit needs the inverted bit: 2
    // and 3 are refused, 6 and 7 pass.
    if (buttons > 7 || !buttons_valid(eraser, inverted)) return invalid("pen buttons");
    s.time_us = time_us;
    s.phase = static_cast<PenPhase>(phase - 1);
    s.x = x;
    s.y = y;
    s.pressure = pressure;
    s.tilt_x = tilt_x;
    s.tilt_y = tilt_y;
    s.rotation = rotation;
    s.barrel = (buttons & kButtonBarrel) != 0;
    s.eraser = eraser;
    s.inverted = inverted;
  }
  // Tilt, rotation and time order are checked only here, after all samples are read, so truncation
  // in a later sample is reported before a bad tilt in an earlier one.
  SW_TRY_VOID(event.validate());
  return event;
}

}  // namespace protocol::input
