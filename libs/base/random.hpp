#pragma once
// The operating system's random source. A system that cannot give random
// numbers cannot run securely, so failing to get them stops the program.

#include <cstdint>
#include <span>

namespace base {

void fill_random(std::span<std::uint8_t> out);
std::uint32_t random_u32();
std::uint64_t random_u64();

}  // namespace base
