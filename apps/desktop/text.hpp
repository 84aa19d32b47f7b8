#pragma once
// Text routines of the desktop for words that come from outside (the page,
// devices): one trimmed line, and prefixes counted in the unit each limit
// names. Three units are in play: bytes, UTF-16 code units (the tray's
// tooltip) and Unicode scalar values (menu words, page log lines). An
// invalid UTF-8 sequence counts as one character and is kept as it is.
//
// Pure functions: any thread.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace desktop::text {

// Every control character (below U+0020, U+007F to U+009F) becomes a space,
// then white space (Unicode's White_Space) is trimmed from both ends; inner
// runs of spaces stay.
std::string one_line(std::string_view text);

// The longest prefix of at most `limit` UTF-16 code units (two for a
// character above U+FFFF); never splits a character.
std::string_view clamp_utf16(std::string_view text, std::size_t limit);

// The first `limit` characters (Unicode scalar values).
std::string_view first_chars(std::string_view text, std::size_t limit);

// A list of words as log lines show it: each in double quotes with its
// special characters escaped (base::quoted), ", " between them, the whole in
// square brackets: ["a", "b \"c\""].
std::string debug_list(std::span<const std::string> words);

}  // namespace desktop::text
