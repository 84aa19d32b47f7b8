#pragma once
// What every part of the wire protocol shares: the version, the magic and the
// video codecs.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

namespace protocol {

inline constexpr std::uint16_t kProtocolVersion = 6;
inline constexpr std::array<std::uint8_t, 4> kMagic = {'S', 'W', 'O', 'N'};

enum class Codec : std::uint8_t { H264 = 0, Hevc = 1, Av1 = 2 };
inline constexpr std::array<Codec, 3> kAllCodecs = {Codec::H264, Codec::Hevc, Codec::Av1};

// A set of codecs as its one-byte wire form: bit n for Codec n. A set read
// from a peer is 1..7; bits() carries whatever it was built from.
class CodecSet {
 public:
  constexpr CodecSet() = default;
  constexpr explicit CodecSet(std::uint8_t bits) : bits_(bits) {}

  // The set of the listed codecs (repeats are harmless); none for no codec.
  static std::optional<CodecSet> of(std::span<const Codec> codecs);
  static std::optional<CodecSet> of(std::initializer_list<Codec> codecs) {
    return of(std::span<const Codec>(codecs.begin(), codecs.size()));
  }

  constexpr std::uint8_t bits() const { return bits_; }
  constexpr bool contains(Codec c) const {
    return (bits_ >> static_cast<unsigned>(c)) & 1u;
  }
  constexpr bool empty() const { return bits_ == 0; }

  friend constexpr bool operator==(CodecSet, CodecSet) = default;

 private:
  std::uint8_t bits_ = 0;
};

}  // namespace protocol
