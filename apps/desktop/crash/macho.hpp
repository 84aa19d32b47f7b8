#pragma once
// What a loaded Mach-O image says of itself: its file name (from
// LC_ID_DYLIB), its UUID (LC_UUID) and the size of its __TEXT segment.
// Read over a byte span of the image's header and load commands, so that
// nothing is ever read past what the caller gave.

#include <cstdint>
#include <optional>
#include <span>

#include "desktop/crash/record.hpp"

namespace desktop::crash::macho {

inline constexpr std::uint32_t kMagic64 = 0xFEEDFACF;
inline constexpr std::uint32_t kLcSegment64 = 0x19;
inline constexpr std::uint32_t kLcUuid = 0x1B;
inline constexpr std::uint32_t kLcIdDylib = 0x0D;
inline constexpr std::uint32_t kFileTypeExecute = 2;
inline constexpr std::size_t kHeaderBytes = 32;
inline constexpr std::uint32_t kMaxCommands = 512;
inline constexpr std::uint32_t kMaxCommandBytes = 65'536;
inline constexpr std::size_t kMaxNameBytes = 1'024;

// The header's bytes needed to describe the image: the 32-byte header and
// at most 64 KiB of load commands.
std::size_t described_bytes(std::uint32_t total_command_bytes);

// The image whose 64-bit Mach-O header starts `image` and lies at `address`
// in memory; none unless it has both a __TEXT segment and a UUID. The name
// is empty without LC_ID_DYLIB (an executable: the caller names it).
std::optional<record::ModuleInfo> module_info(std::span<const std::uint8_t> image, std::uint64_t address);

// Whether the image is an executable (its header's file type).
bool is_executable(std::span<const std::uint8_t> image);

}  // namespace desktop::crash::macho
