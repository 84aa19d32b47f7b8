#pragma once
// A bounded set of latency samples and its summary. A plain single-owner
// value: the session thread records into it and summarises it once at the
// end; it takes no lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace telemetry {

struct LatencySummary {
  std::uint64_t count = 0;
  double mean_us = 0.0;
  std::uint64_t p50_us = 0;
  std::uint64_t p95_us = 0;
  std::uint64_t p99_us = 0;
  std::uint64_t max_us = 0;

  friend bool operator==(const LatencySummary&, const LatencySummary&) = default;
};

// Keeps at most `bound` samples; once full, each new sample replaces the
// oldest. Memory grows with the samples, up to the bound, never beyond.
class LatencyRecorder {
 public:
  // The pipeline's bound: an hour of samples at 60 per second.
  static constexpr std::size_t kDefaultBound = 216'000;

  // A bound of 0 is taken as 1.
  explicit LatencyRecorder(std::size_t bound = kDefaultBound);

  void record(std::uint64_t sample_us);

  // Count, mean and nearest-rank percentiles; none without a sample.
  // Sorts a copy, so it costs O(n log n): call it once, at the end.
  std::optional<LatencySummary> summary() const;

  std::size_t size() const { return samples_.size(); }
  std::size_t bound() const { return bound_; }

 private:
  std::vector<std::uint64_t> samples_;
  std::size_t bound_;
  std::size_t next_ = 0;  // where the next sample goes once full
};

}  // namespace telemetry
