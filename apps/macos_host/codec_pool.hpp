#pragma once
// Which hardware codecs the host still offers, and how many times each has
// failed since its last good session. Codecs that passed the start-up probe
// stay offered until one fails at open (or early) while another is offered;
// the last codec offered is never dropped, it only says it keeps failing.
//
// Pure and unsynchronised: the session host keeps one behind its own lock.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/protocol.hpp"

namespace macos_host::codec_pool {

enum class EncoderVerdict : std::uint8_t {
  Retrying,         // tolerated; the codec stays offered
  NoLongerOffered,  // dropped from the offer for good
  KeepsFailing,     // the last codec offered, failing from the third time on
};

// How a session's encoder fared.
enum class SessionOutcome : std::uint8_t { FailedEarly, FailedAfterGoodRun, Healthy, Short };

// A session was healthy when it encoded at least 100 frames, or at least one
// over at least 10 s.
inline constexpr std::uint64_t kHealthyFrames = 100;
inline constexpr std::chrono::seconds kHealthyDuration{10};

// The session's duration in whole seconds: rounded to the nanosecond, then
// truncated; 0 when negative, not a number or beyond a duration's range.
std::chrono::seconds whole_seconds(double duration_s);

SessionOutcome judge(bool failed, std::chrono::seconds duration, std::uint64_t frames_encoded);

// "the h264 encoder failed (x); retrying", "...; h264 is no longer offered",
// "the h264 encoder keeps failing: x".
std::string verdict_text(EncoderVerdict verdict, protocol::Codec codec, const std::string& failure);

class CodecPool {
 public:
  // `available`: the codecs that passed the probe; `order`: the preference.
  CodecPool(std::vector<protocol::Codec> available, std::vector<protocol::Codec> order)
      : available_(std::move(available)), order_(std::move(order)) {}

  // `order` filtered by `available`, in `order`'s order.
  std::vector<protocol::Codec> offered() const;
  const std::vector<protocol::Codec>& order() const { return order_; }
  std::uint32_t failures(protocol::Codec codec) const;

  EncoderVerdict encoder_failed(protocol::Codec codec, bool after_good_run);
  // None when the session gives no reason to act.
  std::optional<EncoderVerdict> record(protocol::Codec codec, SessionOutcome outcome);

 private:
  std::vector<protocol::Codec> available_;  // shrinks only
  std::vector<protocol::Codec> order_;
  std::map<protocol::Codec, std::uint32_t> failures_;
};

}  // namespace macos_host::codec_pool
