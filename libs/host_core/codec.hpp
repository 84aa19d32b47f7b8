#pragma once
// Picking a session's codec from an order of preference.

#include <optional>
#include <span>

#include "protocol/protocol.hpp"

namespace host_core::codec {

// The first codec of `preference` that the device decodes and this computer
// encodes; none when no codec qualifies.
std::optional<protocol::Codec> choose_codec(protocol::CodecSet decoders,
                                            std::span<const protocol::Codec> encoders,
                                            std::span<const protocol::Codec> preference);

}  // namespace host_core::codec
