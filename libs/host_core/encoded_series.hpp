#pragma once
// One row per second of a session: what the encoder produced and what the
// rate controller asked for in that second. A plain single-owner value, fed on
// the session thread; it takes no lock and allocates only to grow (one bucket
// per second, at most eight hours).

#include <chrono>
#include <cstdint>
#include <vector>

namespace host_core::encoded_series {

struct EncodedSecond {
  std::uint32_t second = 0;
  std::uint32_t duration_ms = 0;  // of this second the session lasted; 1000 when whole
  std::uint32_t frames = 0;
  std::uint32_t keyframes = 0;
  std::uint64_t bytes = 0;
  std::uint32_t encoded_kbps = 0;
  std::uint32_t target_kbps = 0;         // time-weighted mean; 0 when no target covered it
  std::uint32_t lowest_target_kbps = 0;  // 0 when no target covered it

  friend bool operator==(const EncodedSecond&, const EncodedSecond&) = default;
};

// Session times are durations since the pipeline started, taken in whole
// microseconds; a negative time counts as 0 (a frame at one is dropped).
class EncodedSeries {
 public:
  static constexpr std::uint32_t kMaxSeconds = 28'800;  // eight hours

  // The target in force from `at` on.
  void set_target(std::chrono::microseconds at, std::uint32_t kbps);
  void record_frame(std::chrono::microseconds at, std::uint64_t bytes, bool keyframe);
  // The rows up to the session's end `at`, one per second that has a bucket.
  std::vector<EncodedSecond> finish(std::chrono::microseconds at) &&;

 private:
  struct Bucket {
    bool target_seen = false;
    std::uint32_t lowest_target_kbps = 0;
    std::uint64_t bytes = 0;
    std::uint64_t target_time_product = 0;  // kbit/s x us, saturating
    std::uint64_t target_time_us = 0;
    std::uint32_t frames = 0;
    std::uint32_t keyframes = 0;
  };

  Bucket& bucket(std::uint64_t second);
  void account_target(std::uint64_t until_us);

  bool target_set_ = false;
  std::uint32_t target_kbps_ = 0;
  std::uint64_t accounted_until_us_ = 0;
  std::vector<Bucket> buckets_;  // index = second of the session
};

}  // namespace host_core::encoded_series
