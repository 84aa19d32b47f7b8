#pragma once
// The host's commands over the Apple glue.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "protocol/protocol.hpp"

namespace macos_host::apple::commands {

// probe_codec for each codec in the list's order: the encoder's description
// or the reason it failed, beside its codec.
std::vector<std::pair<protocol::Codec, base::Result<std::string, std::string>>> probe_all(
    std::span<const protocol::Codec> codecs, std::uint32_t width, std::uint32_t height, std::uint32_t bitrate_kbps);

}  // namespace macos_host::apple::commands
