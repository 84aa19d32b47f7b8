#pragma once
// Stand-ins for the platform's capturer and encoder, for tests and
// benchmarks. The capturer plays a display that presents a picture on every
// refresh; the encoder gives each picture back as one frame carrying exactly
// its capture time, after a fixed latency. Both wait through a Wait given to
// them: one that advances a manual clock runs a session in simulated time,
// one that sleeps runs it in real time. Neither spins: a wait always lasts
// as long as asked.
//
// Both are driven from the pipeline thread; their counters may be read from
// other threads.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "host_core/pipeline.hpp"
#include "transport/clock.hpp"
#include "transport/testing/manual_clock.hpp"

namespace host_core::testing {

struct TestPicture {
  std::uint64_t number = 0;  // the refresh that presented it
  std::shared_ptr<const base::Bytes> pixels;
};

using Wait = std::function<void(std::chrono::microseconds)>;

// Moves the manual clock on by each wait.
Wait advancing(transport::testing::ManualClock clock);
// Sleeps for each wait.
Wait sleeping();

class DisplayCapturer final : public pipeline::Capturer<TestPicture> {
 public:
  DisplayCapturer(transport::clock::MonotonicClock clock, Wait wait, std::uint32_t refresh_millihertz = 60'000,
                  std::shared_ptr<const base::Bytes> pixels = nullptr);

  base::Result<std::optional<pipeline::Captured<TestPicture>>, pipeline::PipelineError> capture(
      std::chrono::microseconds timeout) override;
  base::Result<std::optional<pipeline::Captured<TestPicture>>, pipeline::PipelineError> capture_current() override;
  base::Result<void, pipeline::PipelineError> reinitialize() override;

  // The next `count` capture calls fail with `error`.
  void fail_next(std::uint32_t count, pipeline::PipelineError error);
  // From now on reinitialize fails with `error`.
  void fail_reinitialize(pipeline::PipelineError error);

  std::uint64_t captures() const { return captures_.load(); }
  std::uint64_t repeats() const { return repeats_.load(); }
  std::uint64_t reinitializations() const { return reinitializations_.load(); }

 private:
  transport::clock::MonotonicClock clock_;
  Wait wait_;
  std::uint64_t period_us_;
  std::shared_ptr<const base::Bytes> pixels_;
  std::uint64_t last_number_ = 0;  // 0: nothing presented yet
  std::uint32_t failures_left_ = 0;
  std::optional<pipeline::PipelineError> failure_;
  std::optional<pipeline::PipelineError> reinitialize_failure_;
  std::atomic<std::uint64_t> captures_{0};
  std::atomic<std::uint64_t> repeats_{0};
  std::atomic<std::uint64_t> reinitializations_{0};
};

struct Submission {
  std::uint64_t capture_us = 0;
  bool forced = false;
  std::uint64_t picture = 0;
  std::uint64_t bitrate_calls_before = 0;  // set_bitrate calls made before this submission
  std::size_t in_flight_before = 0;        // pictures inside the encoder when it came
};

class EchoEncoder final : public pipeline::Encoder<TestPicture> {
 public:
  EchoEncoder(transport::clock::MonotonicClock clock, Wait wait, std::size_t frame_bytes = 1000,
              std::chrono::microseconds latency = std::chrono::microseconds(2000));

  base::Result<void, pipeline::PipelineError> submit(const TestPicture& picture, std::uint64_t capture_us,
                                                     bool force_keyframe) override;
  base::Result<std::optional<pipeline::EncodedFrame>, pipeline::PipelineError> poll_output(
      std::chrono::microseconds timeout) override;
  base::Result<void, pipeline::PipelineError> set_bitrate(std::uint32_t kbps) override;
  std::size_t frames_in_flight() const override;

  // The next submit throws (an encoder that breaks its contract).
  void throw_on_submit() { throw_on_submit_ = true; }
  void fail_submit(pipeline::PipelineError error) { submit_failure_ = std::move(error); }
  // Every set_bitrate fails.
  void refuse_bitrates() { refuse_bitrates_ = true; }
  // The pictures with these numbers never come out (the encoder dropped them).
  void drop_pictures(std::vector<std::uint64_t> picture_numbers) { dropped_ = std::move(picture_numbers); }

  std::vector<Submission> submissions() const;
  std::vector<std::uint32_t> bitrates() const;  // in the order they were asked for
  std::uint64_t outputs() const { return outputs_.load(); }

 private:
  struct Pending {
    std::uint64_t capture_us;
    std::uint64_t ready_us;
    bool keyframe;
  };

  pipeline::EncodedFrame make_frame(const Pending& p);

  transport::clock::MonotonicClock clock_;
  Wait wait_;
  std::size_t frame_bytes_;
  std::uint64_t latency_us_;
  bool throw_on_submit_ = false;
  bool refuse_bitrates_ = false;
  std::optional<pipeline::PipelineError> submit_failure_;
  std::vector<std::uint64_t> dropped_;

  mutable std::mutex mutex_;
  std::deque<Pending> pending_;          // guarded by mutex_
  std::vector<Submission> submissions_;  // guarded by mutex_
  std::vector<std::uint32_t> bitrates_;  // guarded by mutex_
  std::atomic<std::uint64_t> outputs_{0};
};

}  // namespace host_core::testing
