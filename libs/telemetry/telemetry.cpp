#include "telemetry/telemetry.hpp"

#include <algorithm>

namespace telemetry {

namespace {

// Nearest rank: the smallest sample with at least p% of samples at or below.
std::uint64_t percentile(const std::vector<std::uint64_t>& sorted, std::uint64_t p) {
  const std::uint64_t n = sorted.size();
  const std::uint64_t rank = (n * p + 99) / 100;  // ceil(n * p / 100)
  return sorted[rank == 0 ? 0 : rank - 1];
}

}  // namespace

LatencyRecorder::LatencyRecorder(std::size_t bound) : bound_(std::max<std::size_t>(bound, 1)) {}

void LatencyRecorder::record(std::uint64_t sample_us) {
  if (samples_.size() < bound_) {
    samples_.push_back(sample_us);
    return;
  }
  samples_[next_] = sample_us;
  next_ = next_ + 1 == bound_ ? 0 : next_ + 1;
}

std::optional<LatencySummary> LatencyRecorder::summary() const {
  if (samples_.empty()) return std::nullopt;
  std::vector<std::uint64_t> sorted = samples_;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0.0;
  for (std::uint64_t v : sorted) sum += static_cast<double>(v);
  LatencySummary s;
  s.count = sorted.size();
  s.mean_us = sum / static_cast<double>(sorted.size());
  s.p50_us = percentile(sorted, 50);
  s.p95_us = percentile(sorted, 95);
  s.p99_us = percentile(sorted, 99);
  s.max_us = sorted.back();
  return s;
}

}  // namespace telemetry
