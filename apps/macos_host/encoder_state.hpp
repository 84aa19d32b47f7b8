#pragma once
// What a hardware encoder's output side knows: the frames inside it, the
// encoded frames waiting to be polled, and whether it still runs. A pure
// state machine on the instants it is given; the encoder keeps it under its
// mutex, fed by the submitting thread and by the encoder's output thread.
//
// Running ends in Failed (the first error's message; later ones are thrown
// away) or Stalled (frames inside and no progress, meaning an output, a drop
// or an error of any frame, for the stall limit); both are final. Frames
// already queued are still handed out after the end.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "host_core/instant.hpp"
#include "host_core/pipeline.hpp"

namespace macos_host::encoder_state {

using host_core::instant::Instant;
using host_core::pipeline::EncodedFrame;

class EncoderState {
 public:
  static constexpr std::size_t kQueueLimit = 8;
  static constexpr std::chrono::seconds kStallLimit{2};

  // Plain fields rather than a variant (g++ 12 misreads variant moves).
  enum class Status : std::uint8_t { Running, Failed, Stalled };

  // A frame went in.
  void submitted(std::uint64_t capture_us);
  // A frame the encoder dropped; counted when it was inside.
  void dropped(std::uint64_t capture_us, Instant now);
  // A frame that failed: the encoder fails with `message` unless it already ended.
  void failed(std::uint64_t capture_us, std::string message, Instant now);
  // An encoded frame came out. When 8 wait already, the oldest is thrown
  // away and the next frame is owed a keyframe.
  void output(EncodedFrame frame, Instant now);

  // The oldest waiting frame.
  std::optional<EncodedFrame> take();
  // Takes the stall rule's step for `now` and answers the status.
  Status check(Instant now);
  // True once after a waiting frame was thrown away or owe_keyframe.
  bool take_keyframe_owed();
  // The next frame must be a keyframe (one asked for never came).
  void owe_keyframe() { keyframe_owed_ = true; }

  Status status() const { return status_; }
  // Failed: "failed: {message}"; Stalled: "stalled: encoder made no progress
  // for {s:.1f} s ({n} frames inside)"; none while running.
  std::optional<std::string> failure() const;

  std::size_t pending() const { return pending_.size(); }
  std::size_t queued() const { return queue_.size(); }
  std::uint64_t dropped_count() const { return dropped_; }
  std::uint64_t discarded_count() const { return discarded_; }

 private:
  // Takes the first entry equal to capture_us out of pending; whether there was one.
  bool remove_pending(std::uint64_t capture_us);
  void progress(Instant now);
  void fail(std::string message);

  Status status_ = Status::Running;
  std::string message_;                  // Failed
  std::size_t stalled_frames_ = 0;       // Stalled
  std::chrono::nanoseconds stalled_for_{0};
  std::vector<std::uint64_t> pending_;   // capture times inside, in submission order
  std::deque<EncodedFrame> queue_;       // at most kQueueLimit
  std::optional<Instant> last_progress_;  // kept only while frames are pending
  std::uint64_t dropped_ = 0;
  std::uint64_t discarded_ = 0;
  bool keyframe_owed_ = false;
};

}  // namespace macos_host::encoder_state
