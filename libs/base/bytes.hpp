#pragma once
// Big-endian readers and writers over byte spans. A reader never reads past
// its end: every read returns nothing once the bytes run out, and the cursor
// stays where it was.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/gcc_false_positive.hpp"

namespace base {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
using MutableByteSpan = std::span<std::uint8_t>;

inline ByteSpan as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(ByteSpan b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

class ByteReader {
 public:
  explicit ByteReader(ByteSpan data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  bool empty() const { return remaining() == 0; }
  ByteSpan rest() const { return data_.subspan(pos_); }

  std::optional<std::uint8_t> u8() { return uint<std::uint8_t>(); }
  std::optional<std::uint16_t> u16() { return uint<std::uint16_t>(); }
  std::optional<std::uint32_t> u32() { return uint<std::uint32_t>(); }
  std::optional<std::uint64_t> u64() { return uint<std::uint64_t>(); }
  std::optional<std::int16_t> i16() { return sint<std::int16_t, std::uint16_t>(); }
  std::optional<std::int32_t> i32() { return sint<std::int32_t, std::uint32_t>(); }
  std::optional<std::int64_t> i64() { return sint<std::int64_t, std::uint64_t>(); }

  // The next n bytes, in place.
  std::optional<ByteSpan> bytes(std::size_t n) {
    if (remaining() < n) return std::nullopt;
    ByteSpan out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  template <std::size_t N>
  std::optional<std::array<std::uint8_t, N>> array() {
    auto b = bytes(N);
    if (!b) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = (*b)[i];
    return out;
  }
  bool skip(std::size_t n) { return bytes(n).has_value(); }

 private:
  template <class U>
  std::optional<U> uint() {
    if (remaining() < sizeof(U)) return std::nullopt;
    U v = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>((v << 8) | data_[pos_ + i]);
    pos_ += sizeof(U);
    return v;
  }
  template <class S, class U>
  std::optional<S> sint() {
    auto u = uint<U>();
    if (!u) return std::nullopt;
    return static_cast<S>(*u);
  }

  ByteSpan data_;
  std::size_t pos_ = 0;
};

// Appends big-endian fields to a growing buffer.
class ByteWriter {
 public:
  explicit ByteWriter(Bytes& out) : out_(out) {}

  ByteWriter& u8(std::uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  ByteWriter& u16(std::uint16_t v) { return uint(v); }
  ByteWriter& u32(std::uint32_t v) { return uint(v); }
  ByteWriter& u64(std::uint64_t v) { return uint(v); }
  ByteWriter& i16(std::int16_t v) { return uint(static_cast<std::uint16_t>(v)); }
  ByteWriter& i32(std::int32_t v) { return uint(static_cast<std::uint32_t>(v)); }
  ByteWriter& i64(std::int64_t v) { return uint(static_cast<std::uint64_t>(v)); }
  ByteWriter& bytes(ByteSpan b) {
    // insert growing the vector is read as a write past it (std::vector).
    SW_GCC_FALSE_POSITIVE("-Wstringop-overflow")
    out_.insert(out_.end(), b.begin(), b.end());
    SW_GCC_FALSE_POSITIVE_END
    return *this;
  }
  ByteWriter& text(std::string_view s) { return bytes(as_bytes(s)); }
  std::size_t size() const { return out_.size(); }

 private:
  template <class U>
  ByteWriter& uint(U v) {
    for (std::size_t i = sizeof(U); i-- > 0;) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& out_;
};

// Writes big-endian fields into a caller's fixed buffer. A write that does not
// fit writes nothing and marks the writer as overflowed.
class SpanWriter {
 public:
  explicit SpanWriter(MutableByteSpan out) : out_(out) {}

  SpanWriter& u8(std::uint8_t v) { return uint(v); }
  SpanWriter& u16(std::uint16_t v) { return uint(v); }
  SpanWriter& u32(std::uint32_t v) { return uint(v); }
  SpanWriter& u64(std::uint64_t v) { return uint(v); }
  SpanWriter& i16(std::int16_t v) { return uint(static_cast<std::uint16_t>(v)); }
  SpanWriter& i32(std::int32_t v) { return uint(static_cast<std::uint32_t>(v)); }
  SpanWriter& bytes(ByteSpan b) {
    if (!fits(b.size())) return *this;
    for (std::size_t i = 0; i < b.size(); ++i) out_[pos_ + i] = b[i];
    pos_ += b.size();
    return *this;
  }

  bool overflowed() const { return overflow_; }
  std::size_t size() const { return pos_; }
  MutableByteSpan written() const { return out_.first(pos_); }

 private:
  bool fits(std::size_t n) {
    if (overflow_ || out_.size() - pos_ < n) {
      overflow_ = true;
      return false;
    }
    return true;
  }
  template <class U>
  SpanWriter& uint(U v) {
    if (!fits(sizeof(U))) return *this;
    for (std::size_t i = 0; i < sizeof(U); ++i)
      out_[pos_ + i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(U) - 1 - i)));
    pos_ += sizeof(U);
    return *this;
  }

  MutableByteSpan out_;
  std::size_t pos_ = 0;
  bool overflow_ = false;
};

}  // namespace base
