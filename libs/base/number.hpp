#pragma once
// A whole decimal number from text, as command lines give them.

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace base {

// `text` all digits and within [low, high]; none otherwise.
template <class T>
std::optional<T> parse_number(std::string_view text, T low, T high) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace base
