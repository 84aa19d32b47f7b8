/*
 * Checks text for discovery datagrams by walking its code points and refusing at the first bad
 * one.
 */
#include "transport/detail/wire.hpp"

#include "base/utf8.hpp"

namespace transport::detail {

bool is_clean_text(std::string_view text) {
  base::utf8::Cursor cursor(text);
  while (auto cp = cursor.next())
    if (!cp->valid || base::utf8::is_control(cp->value)) return false;
  return true;
}

base::Result<void, protocol::ProtocolError> check_name(std::string_view name, std::string_view field) {
  if (name.empty() || !is_clean_text(name)) return base::Err{invalid_field(field)};
  // The limit counts bytes, not characters: 40 two-byte letters make 80 and are refused.
  if (name.size() > kMaxTextBytes)
    return base::Err{protocol::ProtocolError::too_long(name.size(), kMaxTextBytes)};
  return base::ok;
}

}  // namespace transport::detail
