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

}  // namespace macsim::detail
