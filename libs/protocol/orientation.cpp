/*
 * Converts the session's orientation choice to and from its two wire bytes, testing each byte as
 * it is read, so a bad orientation is reported even when the second byte is absent.
 */
#include "protocol/orientation.hpp"

namespace protocol::orientation {

// Wire values are the enum values plus one: Portrait is 1 in memory and 2 on the wire, and a zero
// byte is refused.
std::optional<Orientation> orientation_from_wire(std::uint8_t byte) {
  switch (byte) {
    case 1:
      return Orientation::Landscape;
    case 2:
      return Orientation::Portrait;
    default:
      return std::nullopt;
  }
}

void encode_choice(const OrientationChoice& choice, base::Bytes& out) {
  base::ByteWriter(out)
      .u8(orientation_to_wire(choice.orientation))
      .u8(choice.follow_rotation ? 1 : 0);
}

base::Result<OrientationChoice, ProtocolError> decode_choice(base::ByteReader& in) {
  auto o = in.u8();
  if (!o) return base::Err{ProtocolError::truncated()};
  auto orientation = orientation_from_wire(*o);
  if (!orientation) return base::Err{ProtocolError::invalid_field("orientation")};
  auto follow = in.u8();
  if (!follow) return base::Err{ProtocolError::truncated()};
  if (*follow > 1) return base::Err{ProtocolError::invalid_field("orientation flags")};
  return OrientationChoice{*orientation, *follow == 1};
}

}  // namespace protocol::orientation
