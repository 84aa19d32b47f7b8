#pragma once
// Rules shared by the discovery datagrams of both directions.

#include <string_view>

#include "base/result.hpp"
#include "protocol/error.hpp"

namespace transport::detail {

inline constexpr std::size_t kMaxTextBytes = 64;

// Valid UTF-8 without control characters (below 32, 127 to 159).
bool is_clean_text(std::string_view text);

// A name that goes on the wire: not empty and clean, else InvalidField
// `field`; then at most 64 bytes, else TooLong. Names are refused, never cut.
base::Result<void, protocol::ProtocolError> check_name(std::string_view name, std::string_view field);

inline protocol::ProtocolError invalid_field(std::string_view field) {
  return protocol::ProtocolError::invalid_field(field);
}

}  // namespace transport::detail
