/*
 * Decides, after an encoder fails or a session ends, whether its codec stays on offer. A finished
 * session goes through whole_seconds() and judge() to an outcome, which record() turns into a
 * verdict; a failure at open can go straight to encoder_failed(). Both share the failure counts
 * and the list of available codecs, and offered() is worked out from that list on each call, so a
 * dropped codec is gone at once.
 */
#include "macos_host/codec_pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "macos_host/cli.hpp"

namespace macos_host::codec_pool {

std::chrono::seconds whole_seconds(double duration_s) {
  // Written as a negation so that NaN, which fails every comparison, is caught too.
  if (!(duration_s >= 0)) return std::chrono::seconds(0);
  const double nanos = std::round(duration_s * 1e9);
  // The limit becomes 2^63 as a double, one past the largest int64, so >= is needed: casting 2^63
  // itself would be undefined.
  if (nanos >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) return std::chrono::seconds(0);
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds(static_cast<std::int64_t>(nanos)));
}

SessionOutcome judge(bool failed, std::chrono::seconds duration, std::uint64_t frames_encoded) {
  const bool healthy = frames_encoded >= kHealthyFrames || (frames_encoded >= 1 && duration >= kHealthyDuration);
  if (failed) return healthy ? SessionOutcome::FailedAfterGoodRun : SessionOutcome::FailedEarly;
  return healthy ? SessionOutcome::Healthy : SessionOutcome::Short;
}

std::string verdict_text(EncoderVerdict verdict, protocol::Codec codec, const std::string& failure) {
  const std::string_view word = cli::codec_name(codec);
  switch (verdict) {
    case EncoderVerdict::Retrying:
      return fmt::format("the {} encoder failed ({}); retrying", word, failure);
    case EncoderVerdict::NoLongerOffered:
      return fmt::format("the {} encoder failed ({}); {} is no longer offered", word, failure, word);
    case EncoderVerdict::KeepsFailing:
      break;
  }
  return fmt::format("the {} encoder keeps failing: {}", word, failure);
}

std::vector<protocol::Codec> CodecPool::offered() const {
  std::vector<protocol::Codec> out;
  for (const protocol::Codec c : order_) {
    if (std::find(available_.begin(), available_.end(), c) != available_.end()) out.push_back(c);
  }
  return out;
}

std::uint32_t CodecPool::failures(protocol::Codec codec) const {
  const auto it = failures_.find(codec);
  return it == failures_.end() ? 0 : it->second;
}

EncoderVerdict CodecPool::encoder_failed(protocol::Codec codec, bool after_good_run) {
  // Counted before the decision, so n includes this failure: the third one has n = 3 and is no
  // longer tolerated.
  const std::uint32_t n = ++failures_[codec];
  const std::vector<protocol::Codec> now = offered();
  const bool offered_now = std::find(now.begin(), now.end(), codec) != now.end();
  // A drop needs another codec to fall back on and this one still in the offer. Otherwise only the
  // count decides, and nothing is removed.
  if (now.size() > 1 && offered_now) {
    if (after_good_run && n < 3) return EncoderVerdict::Retrying;
    std::erase(available_, codec);
    failures_.erase(codec);
    return EncoderVerdict::NoLongerOffered;
  }
  return n < 3 ? EncoderVerdict::Retrying : EncoderVerdict::KeepsFailing;
}

std::optional<EncoderVerdict> CodecPool::record(protocol::Codec codec, SessionOutcome outcome) {
  switch (outcome) {
    case SessionOutcome::FailedEarly:
      return encoder_failed(codec, false);
    case SessionOutcome::FailedAfterGoodRun:
      return encoder_failed(codec, true);
    case SessionOutcome::Healthy:
      failures_.erase(codec);
      return std::nullopt;
    case SessionOutcome::Short:
      break;
  }
  return std::nullopt;
}

}  // namespace macos_host::codec_pool
