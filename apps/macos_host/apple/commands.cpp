#include "macos_host/apple/commands.hpp"

#include "macos_host/apple/encoder.hpp"

namespace macos_host::apple::commands {

std::vector<std::pair<protocol::Codec, base::Result<std::string, std::string>>> probe_all(
    std::span<const protocol::Codec> codecs, std::uint32_t width, std::uint32_t height, std::uint32_t bitrate_kbps) {
  std::vector<std::pair<protocol::Codec, base::Result<std::string, std::string>>> out;
  for (protocol::Codec codec : codecs) out.emplace_back(codec, encoder::probe_codec(codec, width, height, bitrate_kbps));
  return out;
}

}  // namespace macos_host::apple::commands
