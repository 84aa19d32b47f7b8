#include "macsim/detail/encoders.hpp"

#include <algorithm>
#include <cmath>

namespace macsim::detail {

RateShape rate_shape(const EncoderSettings& s) {
  RateShape r;
  const double fps = s.fps && *s.fps > 0 ? *s.fps : 60;
  // At least two frames' worth of buffer, or the libraries refuse the VBV.
  const auto buffer = [&](double kbit, double rate_kbps) {
    return static_cast<int>(std::max(std::floor(kbit), std::ceil(2 * rate_kbps / fps)));
  };
  const std::optional<double> average =
      s.bitrate_bps ? std::optional<double>(std::max<double>(static_cast<double>(*s.bitrate_bps) / 1000, 1)) : std::nullopt;
  if (s.limit && s.limit->second > 0) {
    const double window_kbit = static_cast<double>(s.limit->first) * 8 / 1000;
    const double seconds = s.limit->second;
    if (average && window_kbit > *average * seconds) {
      r.bitrate_kbps = r.vbv_max_kbps = static_cast<int>(std::floor(*average));
      r.vbv_buffer_kbit = buffer(window_kbit - *average * seconds, *average);
    } else {
      const double cap = std::max(window_kbit / seconds, 1.0);
      r.vbv_max_kbps = static_cast<int>(std::floor(cap));
      r.vbv_buffer_kbit = buffer(window_kbit / 2, cap);
      if (average) r.bitrate_kbps = r.vbv_max_kbps;
    }
  } else if (average) {
    r.bitrate_kbps = r.vbv_max_kbps = static_cast<int>(std::floor(*average));
    r.vbv_buffer_kbit = buffer(*average, *average);  // one second
  }
  return r;
}

std::optional<double> FrameRate::follow(std::int64_t pts_us) {
  stamps_.push_back(pts_us);
  if (stamps_.size() > kWindow + 1) stamps_.pop_front();
  if (stamps_.size() <= kWindow) return std::nullopt;
  const double span_us = static_cast<double>(stamps_.back() - stamps_.front());
  if (span_us <= 0) return std::nullopt;
  // Slower than one a second is budgeted as one a second.
  const double rate = std::clamp(static_cast<double>(kWindow) * 1e6 / span_us, 1.0, 1000.0);
  if (std::abs(rate / current_ - 1) <= tolerance_) return std::nullopt;
  current_ = rate;
  stamps_.erase(stamps_.begin(), stamps_.end() - 1);
  return current_;
}

}  // namespace macsim::detail
