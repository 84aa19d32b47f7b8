#pragma once
// Finds the four-byte stream marker in bytes that arrive in pieces.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"

namespace transport::detail {

// The last up to four bytes seen, carried over between pieces so a marker
// split across two reads is found.
struct MarkerWindow {
  std::array<std::uint8_t, 4> bytes{};
  std::size_t size = 0;
};

// Adds the bytes one by one to the window (keeping the last four) until the
// window holds exactly the marker. Found: the window is emptied and the
// result is the offset just past the marker in `bytes`. Otherwise every byte
// was scanned and none.
inline std::optional<std::size_t> scan_for_marker(MarkerWindow& window,
                                                  const std::array<std::uint8_t, 4>& marker,
                                                  base::ByteSpan bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (window.size == 4) {
      window.bytes = {window.bytes[1], window.bytes[2], window.bytes[3], 0};
      window.size = 3;
    }
    window.bytes[window.size++] = bytes[i];
    if (window.size == 4 && window.bytes == marker) {
      window = MarkerWindow{};
      return i + 1;
    }
  }
  return std::nullopt;
}

}  // namespace transport::detail
