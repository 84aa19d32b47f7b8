#pragma once
// The anonymous identifier that stands for this installation in every event:
// a random version-4 UUID in lower-case 8-4-4-4-12 form.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace usage_analytics {

class UsageId {
 public:
  // Marks the bytes as a random UUID (version 4, variant 1) and writes them.
  static UsageId from_random_bytes(const std::array<std::uint8_t, 16>& bytes);
  // The contents of an identifier file: trimmed, lower-cased, and then only
  // what from_random_bytes could have written.
  static std::optional<UsageId> parse(std::string_view text);

  const std::string& text() const { return text_; }

  bool operator==(const UsageId&) const = default;

 private:
  explicit UsageId(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

}  // namespace usage_analytics
