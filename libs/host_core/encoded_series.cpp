/*
 * Sorts frames and target bitrates into one-second buckets and turns these into rows at the end.
 * Frames go straight into the bucket of their time. A target is charged only later, when the next
 * target or finish shows how long it was in force, and accounted_until_us_ marks how far that
 * charging has come. Byte counts, frame counts and rate products stop at their largest value
 * instead of wrapping, so an absurd input gives a huge rate and not a small false one.
 */
#include "host_core/encoded_series.hpp"

#include <algorithm>
#include <limits>

namespace host_core::encoded_series {

namespace {

constexpr std::uint64_t kSecondUs = 1'000'000;
// The last microsecond of second 28,799. Charging stops after it, so account_target makes no
// bucket beyond the limit.
constexpr std::uint64_t kLastAccountedUs = EncodedSeries::kMaxSeconds * kSecondUs - 1;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Negative times become 0 before the cast, which would otherwise turn -1 into an enormous time.
std::uint64_t to_us(std::chrono::microseconds t) {
  return t.count() < 0 ? 0 : static_cast<std::uint64_t>(t.count());
}

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kU64Max / a) return kU64Max;
  return a * b;
}

std::uint32_t inc_sat(std::uint32_t v) { return v == kU32Max ? v : v + 1; }

std::uint32_t clamp_u32(std::uint64_t v) { return v > kU32Max ? kU32Max : static_cast<std::uint32_t>(v); }

}  // namespace

// Growing also creates empty buckets for skipped seconds, which keeps index and second equal. The
// reference holds only until a later call grows the vector.
EncodedSeries::Bucket& EncodedSeries::bucket(std::uint64_t second) {
  if (buckets_.size() <= second) buckets_.resize(second + 1);
  return buckets_[second];
}

// Charges the current target from accounted_until_us_ to until_us, cut at second borders: 0.5 s to
// 1.5 s gives half a second each to buckets 0 and 1.
void EncodedSeries::account_target(std::uint64_t until_us) {
  std::uint64_t h = accounted_until_us_;
  while (h < until_us && h <= kLastAccountedUs) {
    const std::uint64_t second = h / kSecondUs;
    const std::uint64_t end = std::min(until_us, (second + 1) * kSecondUs);
    Bucket& b = bucket(second);
    b.target_time_product = add_sat(b.target_time_product, mul_sat(end - h, target_kbps_));
    b.target_time_us += end - h;
    b.lowest_target_kbps = b.target_seen ? std::min(b.lowest_target_kbps, target_kbps_) : target_kbps_;
    b.target_seen = true;
    h = end;
  }
  accounted_until_us_ = std::max(until_us, accounted_until_us_);
}

void EncodedSeries::set_target(std::chrono::microseconds at, std::uint32_t kbps) {
  const std::uint64_t t = to_us(at);
  // The outgoing target must be charged before it is overwritten, or its time would count for the
  // new one.
  if (target_set_) account_target(t);
  target_set_ = true;
  target_kbps_ = kbps;
  accounted_until_us_ = std::max(t, accounted_until_us_);
}

void EncodedSeries::record_frame(std::chrono::microseconds at, std::uint64_t bytes, bool keyframe) {
  if (at.count() < 0) return;
  const std::uint64_t second = static_cast<std::uint64_t>(at.count()) / kSecondUs;
  // Checked before bucket(), so a far-off time cannot grow the vector.
  if (second >= kMaxSeconds) return;
  Bucket& b = bucket(second);
  b.frames = inc_sat(b.frames);
  if (keyframe) b.keyframes = inc_sat(b.keyframes);
  b.bytes = add_sat(b.bytes, bytes);
}

std::vector<EncodedSecond> EncodedSeries::finish(std::chrono::microseconds at) && {
  const std::uint64_t end = to_us(at);
  if (target_set_) account_target(end);
  // Gives quiet seconds up to the end their rows. Because of end - 1, an end at exactly 3 s stops
  // at second 2.
  if (end > 0 && end <= kMaxSeconds * kSecondUs) bucket((end - 1) / kSecondUs);

  std::vector<EncodedSecond> rows;
  rows.reserve(buckets_.size());
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    const Bucket& b = buckets_[i];
    const std::uint64_t start = i * kSecondUs;
    const std::uint64_t lasted_us = end > start ? std::min(end - start, kSecondUs) : 0;
    // At least 1 ms, since the rate is divided by it and a frame may lie at or past the end.
    const std::uint64_t duration_ms = std::max<std::uint64_t>(lasted_us / 1000, 1);
    EncodedSecond row;
    row.second = static_cast<std::uint32_t>(i);
    row.duration_ms = static_cast<std::uint32_t>(duration_ms);
    row.frames = b.frames;
    row.keyframes = b.keyframes;
    row.bytes = b.bytes;
    // Bits per millisecond is kbit/s; halves round up.
    row.encoded_kbps = clamp_u32(add_sat(mul_sat(b.bytes, 8), duration_ms / 2) / duration_ms);
    if (b.target_time_us > 0) {
      row.target_kbps = clamp_u32(add_sat(b.target_time_product, b.target_time_us / 2) / b.target_time_us);
    }
    row.lowest_target_kbps = b.target_seen ? b.lowest_target_kbps : 0;
    rows.push_back(row);
  }
  buckets_.clear();
  return rows;
}

}  // namespace host_core::encoded_series
