#pragma once
// Which links the page may open in the browser: https only, with a host and
// no user information, nothing that could change how the opener reads the
// address.
//
// Pure function: any thread.

#include <cstddef>
#include <string_view>

namespace desktop::links {

inline constexpr std::size_t kMaxUrlBytes = 2048;

// "https://" in lower case, at most 2048 bytes, a non-empty authority (up
// to the first "/", "?" or "#") without "@", and no white space (Unicode
// White_Space), control character or backslash anywhere.
bool is_allowed_url(std::string_view url);

}  // namespace desktop::links
