#pragma once
// Forward error correction for video frames: XOR parity over groups of a
// frame's fragments, so the device can rebuild one lost fragment per group
// without waiting for a resend. In automatic mode parity follows the loss the
// device reports that congestion does not explain.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "protocol/video.hpp"

namespace transport::fec {

inline constexpr std::size_t kParityPayload = protocol::video::kMaxFragmentPayload;
inline constexpr std::uint16_t kMinFixedGroup = 2;
inline constexpr std::uint16_t kMaxFixedGroup = 63;

// Off, Auto, or a fixed group size of 2..63. Text forms: "off", "auto" or the
// group size in decimal.
class FecMode {
 public:
  enum class Kind : std::uint8_t { Off, Auto, Fixed };

  static FecMode off() { return FecMode(Kind::Off, 0); }
  static FecMode automatic() { return FecMode(Kind::Auto, 0); }
  // None outside 2..63.
  static std::optional<FecMode> fixed(std::uint16_t group_size);

  // "off", "auto", or an optional "+" and decimal digits giving 2..63.
  static std::optional<FecMode> parse(std::string_view text);

  Kind kind() const { return kind_; }
  // The fixed group size; 0 unless the kind is Fixed.
  std::uint16_t group_size() const { return group_size_; }
  std::string text() const;

  friend bool operator==(const FecMode&, const FecMode&) = default;

 private:
  FecMode(Kind kind, std::uint16_t group_size) : kind_(kind), group_size_(group_size) {}

  Kind kind_;
  std::uint16_t group_size_;
};

// Decides per frame whether and how densely to add parity. Not thread-safe:
// it lives in the sender's state, under the sender's lock. Instants are
// microseconds of the monotonic clock.
class FecPolicy {
 public:
  static constexpr std::size_t kMaxJudgements = 64;
  static constexpr std::uint64_t kJudgementLifetimeUs = 5'000'000;

  explicit FecPolicy(FecMode mode) : mode_(mode) {}

  // The group size for the frame about to be sent, or none for no parity.
  std::optional<std::uint16_t> group(std::uint64_t now_us) const;

  // Takes one receiver report's loss into account. `congested` is the
  // sender's mark that the loss is explained by congestion.
  void on_report_judged(std::uint32_t fragments_expected, std::uint32_t fragments_lost,
                        bool congested, std::uint64_t now_us);

  const FecMode& mode() const { return mode_; }

 private:
  struct Judgement {
    std::uint16_t group_size;
    std::uint64_t expires_us;
  };

  FecMode mode_;
  std::vector<Judgement> judgements_;  // oldest first, at most kMaxJudgements
};

struct ParityGroup {
  std::uint16_t first = 0;
  std::uint16_t size = 0;

  friend bool operator==(const ParityGroup&, const ParityGroup&) = default;
};

// Consecutive groups over fragments 0..fragment_count-1; the size is clamped
// to 2..63 and a lone last fragment joins the group before it. A frame of 0
// or 1 fragment gets none.
std::vector<ParityGroup> parity_groups(std::uint16_t fragment_count, std::uint16_t group_size);

struct GroupParity {
  std::array<std::uint8_t, kParityPayload> payload{};
  std::uint16_t length_xor = 0;
};

// XORs `source` into `destination` over the shorter of the two.
void xor_into(std::span<std::uint8_t> destination, base::ByteSpan source);

// The parity of one group's fragment payloads (each at most 1154 bytes), in
// index order.
GroupParity group_parity(std::span<const base::ByteSpan> fragments);

// The same, with the group's fragments cut from the frame's bytes (fragment i
// is bytes i*1154 up to the next 1154 or the end). Writes into `out`, so a
// sender can reuse one buffer for every group.
void group_parity(base::ByteSpan frame, ParityGroup group, GroupParity& out);

}  // namespace transport::fec
