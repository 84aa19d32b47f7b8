#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace base {

// Lower-case hex, two digits a byte.
std::string to_hex(ByteSpan bytes);

// Parses hex digits of either case; nothing for an odd length or another character.
std::optional<Bytes> from_hex(std::string_view text);

}  // namespace base
