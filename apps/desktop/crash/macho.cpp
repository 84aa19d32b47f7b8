#include "desktop/crash/macho.hpp"

#include <algorithm>
#include <string_view>

#include "desktop/crash/scrub.hpp"

namespace desktop::crash::macho {
namespace {

// Mach-O headers are in the machine's order: little-endian on both of the
// Mac's architectures.
std::uint64_t get(std::span<const std::uint8_t> b, std::size_t at, std::size_t bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes; i-- > 0;) value = (value << 8) | b[at + i];
  return value;
}

}  // namespace

std::size_t described_bytes(std::uint32_t total_command_bytes) {
  return kHeaderBytes + std::min(total_command_bytes, kMaxCommandBytes);
}

bool is_executable(std::span<const std::uint8_t> image) {
  return image.size() >= kHeaderBytes && get(image, 0, 4) == kMagic64 && get(image, 12, 4) == kFileTypeExecute;
}

std::optional<record::ModuleInfo> module_info(std::span<const std::uint8_t> image, std::uint64_t address) {
  // mach_header_64: magic, cputype, cpusubtype, filetype, ncmds, sizeofcmds,
  // flags, reserved.
  if (image.size() < kHeaderBytes || get(image, 0, 4) != kMagic64) return std::nullopt;
  const auto commands = static_cast<std::uint32_t>(get(image, 16, 4));
  const auto command_bytes = static_cast<std::uint32_t>(get(image, 20, 4));
  const std::span<const std::uint8_t> area = image.first(std::min(image.size(), described_bytes(command_bytes)));

  std::optional<std::uint64_t> text_size;
  std::optional<record::Uuid> uuid;
  std::string_view name;
  std::size_t at = kHeaderBytes;
  for (std::uint32_t i = 0; i < std::min(commands, kMaxCommands); ++i) {
    if (area.size() - at < 8) break;
    const auto command = static_cast<std::uint32_t>(get(area, at, 4));
    const auto size = static_cast<std::uint32_t>(get(area, at + 4, 4));
    if (size < 8 || size > area.size() - at) break;
    const auto body = area.subspan(at, size);
    if (command == kLcSegment64 && size >= 72) {
      // segment_command_64: cmd, cmdsize, segname[16], vmaddr, vmsize, ...
      constexpr std::string_view kText("__TEXT\0", 7);
      if (std::equal(kText.begin(), kText.end(), body.begin() + 8)) text_size = get(body, 32, 8);
    } else if (command == kLcUuid && size >= 24) {
      record::Uuid u{};
      std::copy_n(body.begin() + 8, u.size(), u.begin());
      uuid = u;
    } else if (command == kLcIdDylib && size >= 24) {
      // dylib_command: cmd, cmdsize, then the name's offset in the command.
      const auto offset = static_cast<std::uint32_t>(get(body, 8, 4));
      if (offset > 23 && offset < size) {
        const auto text = body.subspan(offset, std::min<std::size_t>(size - offset, kMaxNameBytes));
        const auto end = std::find(text.begin(), text.end(), std::uint8_t{0});
        name = scrub::file_name(std::string_view(reinterpret_cast<const char*>(text.data()),
                                          static_cast<std::size_t>(end - text.begin())));
      }
    }
    at += size;
  }
  if (!text_size || !uuid) return std::nullopt;
  record::ModuleInfo info;
  record::set_name(info.name, name);
  info.uuid = *uuid;
  info.address = address;
  info.size = *text_size;
  return info;
}

}  // namespace desktop::crash::macho
