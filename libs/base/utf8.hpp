#pragma once
// Strict UTF-8: overlong forms, surrogates and values above U+10FFFF are
// invalid. Rules about characters (control characters, white space) are
// applied to code points, never to bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct CodePoint {
  char32_t value = 0;       // kReplacement when !valid
  std::size_t offset = 0;   // byte offset of the sequence
  std::size_t length = 0;   // bytes it spans (an invalid one: its maximal subpart)
  bool valid = false;
};

// Walks a byte string one code point at a time. An invalid sequence comes out
// as one invalid CodePoint covering its maximal valid prefix (at least a byte),
// the way lossy decoders replace it.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  std::optional<CodePoint> next();
  std::size_t position() const { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool is_valid(std::string_view text);

// The text with every invalid sequence replaced by U+FFFD.
std::string to_valid(std::string_view text);

void append(std::string& out, char32_t code_point);

// The text without white space at its end (see is_white_space); an invalid
// sequence is never white space, so it stays.
std::string_view trim_end(std::string_view text);

// C0 controls, DEL and the C1 controls (U+0080 to U+009F).
bool is_control(char32_t c);

// White space as Unicode's White_Space property lists it.
bool is_white_space(char32_t c);

// The text between its leading and trailing white space.
std::string_view trim_white_space(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that ends on a character
// boundary of valid UTF-8 `text`.
std::string_view cut_at_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace base::utf8
