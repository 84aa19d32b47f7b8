#pragma once
// The hexadecimal form of random bytes: the loopback state token, the fake
// backend's codes and tokens.

#include <string>

#include "base/bytes.hpp"
#include "base/hex.hpp"

namespace account {

// Two lower-case digits a byte, leading zeros kept, no separators.
inline std::string hex(base::ByteSpan bytes) { return base::to_hex(bytes); }

}  // namespace account
