#include "host_core/testing/pipeline_fakes.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace host_core::testing {

using pipeline::PipelineError;
using std::chrono::microseconds;

Wait advancing(transport::testing::ManualClock clock) {
  return [clock](microseconds d) mutable { clock.advance(d); };
}

Wait sleeping() {
  return [](microseconds d) { std::this_thread::sleep_for(d); };
}

// ------------------------------------------------------------------ capturer

DisplayCapturer::DisplayCapturer(transport::clock::MonotonicClock clock, Wait wait, std::uint32_t refresh_millihertz,
                                 std::shared_ptr<const base::Bytes> pixels)
    : clock_(std::move(clock)),
      wait_(std::move(wait)),
      period_us_(1'000'000'000ull / std::max<std::uint32_t>(refresh_millihertz, 1)),
      pixels_(std::move(pixels)) {}

void DisplayCapturer::fail_next(std::uint32_t count, PipelineError error) {
  failures_left_ = count;
  failure_ = std::move(error);
}

void DisplayCapturer::fail_reinitialize(PipelineError error) { reinitialize_failure_ = std::move(error); }

base::Result<std::optional<pipeline::Captured<TestPicture>>, PipelineError> DisplayCapturer::capture(
    microseconds timeout) {
  using Got = std::optional<pipeline::Captured<TestPicture>>;
  if (failures_left_ > 0) {
    --failures_left_;
    return base::Err{*failure_};
  }
  std::uint64_t now = clock_.now_us();
  // The newest refresh at or before now, or the next one when that was taken.
  std::uint64_t number = std::max(now / period_us_, last_number_ + 1);
  const std::uint64_t presented = number * period_us_;
  if (presented > now) {
    const microseconds until(presented - now);
    if (until > timeout) {
      wait_(timeout);
      return Got{};
    }
    wait_(until);
    now = clock_.now_us();
  }
  last_number_ = number;
  captures_.fetch_add(1);
  return Got{pipeline::Captured<TestPicture>{
      .presented_us = presented, .frame = TestPicture{number, pixels_}, .captured_us = std::max(now, presented)}};
}

base::Result<std::optional<pipeline::Captured<TestPicture>>, PipelineError> DisplayCapturer::capture_current() {
  using Got = std::optional<pipeline::Captured<TestPicture>>;
  if (last_number_ == 0) return Got{};
  repeats_.fetch_add(1);
  return Got{pipeline::Captured<TestPicture>{
      .presented_us = std::nullopt, .frame = TestPicture{last_number_, pixels_}, .captured_us = clock_.now_us()}};
}

base::Result<void, PipelineError> DisplayCapturer::reinitialize() {
  reinitializations_.fetch_add(1);
  if (reinitialize_failure_) return base::Err{*reinitialize_failure_};
  return base::ok;
}

// ------------------------------------------------------------------ encoder

EchoEncoder::EchoEncoder(transport::clock::MonotonicClock clock, Wait wait, std::size_t frame_bytes,
                         microseconds latency)
    : clock_(std::move(clock)),
      wait_(std::move(wait)),
      frame_bytes_(std::max<std::size_t>(frame_bytes, 5)),
      latency_us_(static_cast<std::uint64_t>(latency.count())) {}

base::Result<void, PipelineError> EchoEncoder::submit(const TestPicture& picture, std::uint64_t capture_us,
                                                      bool force_keyframe) {
  if (throw_on_submit_) throw std::runtime_error("the encoder broke");
  if (submit_failure_) return base::Err{*submit_failure_};
  std::lock_guard lock(mutex_);
  const bool keyframe = force_keyframe || submissions_.empty();
  submissions_.push_back(Submission{capture_us, force_keyframe, picture.number, bitrates_.size(), pending_.size()});
  if (std::find(dropped_.begin(), dropped_.end(), picture.number) == dropped_.end())
    pending_.push_back(Pending{capture_us, clock_.now_us() + latency_us_, keyframe});
  return base::ok;
}

pipeline::EncodedFrame EchoEncoder::make_frame(const Pending& p) {
  pipeline::EncodedFrame frame;
  frame.data.assign(frame_bytes_, static_cast<std::uint8_t>(p.capture_us));
  // An Annex B start code and a slice header byte, so the frame looks the part.
  frame.data[0] = 0;
  frame.data[1] = 0;
  frame.data[2] = 0;
  frame.data[3] = 1;
  frame.data[4] = p.keyframe ? 0x65 : 0x41;
  frame.capture_us = p.capture_us;
  frame.keyframe = p.keyframe;
  outputs_.fetch_add(1);
  return frame;
}

base::Result<std::optional<pipeline::EncodedFrame>, PipelineError> EchoEncoder::poll_output(microseconds timeout) {
  using Got = std::optional<pipeline::EncodedFrame>;
  std::optional<Pending> front;
  {
    std::lock_guard lock(mutex_);
    if (!pending_.empty()) front = pending_.front();
  }
  const std::uint64_t now = clock_.now_us();
  if (!front || front->ready_us > now) {
    const microseconds until = front ? microseconds(front->ready_us - now) : timeout;
    if (until > timeout || !front) {
      if (timeout.count() > 0) wait_(timeout);
      return Got{};
    }
    wait_(until);
  }
  std::lock_guard lock(mutex_);
  pending_.pop_front();  // only this thread takes from the queue
  return Got{make_frame(*front)};
}

base::Result<void, PipelineError> EchoEncoder::set_bitrate(std::uint32_t kbps) {
  std::lock_guard lock(mutex_);
  bitrates_.push_back(kbps);
  if (refuse_bitrates_) return base::Err{PipelineError::encoder("average bitrate: refused")};
  return base::ok;
}

std::size_t EchoEncoder::frames_in_flight() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

std::vector<Submission> EchoEncoder::submissions() const {
  std::lock_guard lock(mutex_);
  return submissions_;
}

std::vector<std::uint32_t> EchoEncoder::bitrates() const {
  std::lock_guard lock(mutex_);
  return bitrates_;
}

}  // namespace host_core::testing
