#pragma once
// The session's orientation as HelloAccept and NewOrientation carry it.
//
//   orientation (1): 1 landscape, 2 portrait | follow_rotation (1): 0 or 1

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "protocol/error.hpp"

namespace protocol::orientation {

enum class Orientation : std::uint8_t { Landscape = 0, Portrait = 1 };

struct OrientationChoice {
  Orientation orientation = Orientation::Landscape;
  bool follow_rotation = false;  // the host follows the device's rotation

  friend bool operator==(const OrientationChoice&, const OrientationChoice&) = default;
};

inline constexpr std::size_t kChoiceSize = 2;

void encode_choice(const OrientationChoice& choice, base::Bytes& out);
base::Result<OrientationChoice, ProtocolError> decode_choice(base::ByteReader& in);

// Orientation from its wire byte (1 or 2); none otherwise.
std::optional<Orientation> orientation_from_wire(std::uint8_t byte);
constexpr std::uint8_t orientation_to_wire(Orientation o) {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(o) + 1);
}

}  // namespace protocol::orientation
