#pragma once
// The e-mail address check made before every e-mail request and when a stored
// session is read. Letter case and white space follow Unicode (ICU): the root
// locale's full lower-case mapping and the White_Space property.

#include <cstddef>
#include <string>
#include <string_view>

namespace account::email {

// Addresses this long or longer in UTF-8 bytes are refused, measured
// after trimming and lower-casing.
inline constexpr std::size_t kMaxAddressBytes = 255;

// The text trimmed of white space at both ends and lower-cased: the form the
// account service keeps an address in. Invalid UTF-8 comes out as U+FFFD.
std::string normalized(std::string_view text);

// Whether the text, normalized, is an address: shorter than kMaxAddressBytes,
// no white space anywhere, a first "@" with something before it and no other
// "@" after it, and a last "." in the domain that is neither its first nor
// its last character. Nothing else is checked. A text that is not UTF-8 is
// no address.
bool is_address(std::string_view text);

}  // namespace account::email
