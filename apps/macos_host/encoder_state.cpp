#include "macos_host/encoder_state.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace macos_host::encoder_state {

void EncoderState::submitted(std::uint64_t capture_us) {
  if (pending_.capacity() == 0) pending_.reserve(2);
  pending_.push_back(capture_us);
}

bool EncoderState::remove_pending(std::uint64_t capture_us) {
  auto it = std::find(pending_.begin(), pending_.end(), capture_us);
  if (it == pending_.end()) return false;
  pending_.erase(it);
  return true;
}

void EncoderState::progress(Instant now) {
  if (last_progress_) last_progress_ = now;
}

void EncoderState::dropped(std::uint64_t capture_us, Instant now) {
  if (remove_pending(capture_us)) ++dropped_;
  progress(now);
}

void EncoderState::failed(std::uint64_t capture_us, std::string message, Instant now) {
  remove_pending(capture_us);
  progress(now);
  fail(std::move(message));
}

void EncoderState::fail(std::string message) {
  if (status_ != Status::Running) return;
  status_ = Status::Failed;
  message_ = std::move(message);
}

void EncoderState::output(EncodedFrame frame, Instant now) {
  remove_pending(frame.capture_us);
  progress(now);
  if (queue_.size() >= kQueueLimit) {
    queue_.pop_front();
    ++discarded_;
    keyframe_owed_ = true;
  }
  queue_.push_back(std::move(frame));
}

std::optional<EncodedFrame> EncoderState::take() {
  if (queue_.empty()) return std::nullopt;
  EncodedFrame f = std::move(queue_.front());
  queue_.pop_front();
  return f;
}

EncoderState::Status EncoderState::check(Instant now) {
  if (status_ != Status::Running) return status_;
  if (pending_.empty()) {
    last_progress_.reset();
    return status_;
  }
  if (!last_progress_) last_progress_ = now;
  const auto elapsed = now - *last_progress_;
  if (elapsed >= kStallLimit) {
    status_ = Status::Stalled;
    stalled_frames_ = pending_.size();
    stalled_for_ = elapsed;
  }
  return status_;
}

bool EncoderState::take_keyframe_owed() { return std::exchange(keyframe_owed_, false); }

std::optional<std::string> EncoderState::failure() const {
  switch (status_) {
    case Status::Running:
      return std::nullopt;
    case Status::Failed:
      return fmt::format("failed: {}", message_);
    case Status::Stalled:
      return fmt::format("stalled: encoder made no progress for {:.1f} s ({} frames inside)",
                         std::chrono::duration<double>(stalled_for_).count(), stalled_frames_);
  }
  return std::nullopt;
}

}  // namespace macos_host::encoder_state
