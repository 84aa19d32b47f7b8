// The core's capture-encode-send loop over the platform's capturers and
// encoder on the stand-in: what a session streams, decoded as a device would.

#include <gtest/gtest.h>

#include <atomic>

#include "host_core/pipeline.hpp"
#include "host_core/test_pattern.hpp"
#include "macos_host/apple/capture.hpp"
#include "macos_host/apple/encoder.hpp"
#include "macos_host/apple/test_pattern.hpp"
#include "macos_host/apple/testing/apple_test.hpp"
#include "macos_host/testing/decoder.hpp"

namespace macos_host::apple {
namespace {

using namespace std::chrono_literals;
using host_core::pipeline::EncodedFrame;
using transport::TransportError;

// Keeps what it is sent; asks for 4000 kbit/s.
class KeepingSink final : public host_core::pipeline::FrameSink {
 public:
  base::Result<void, TransportError> send(EncodedFrame frame) override {
    frames.push_back(std::move(frame));
    sent.store(frames.size());
    return base::ok;
  }
  bool take_keyframe_request() override { return false; }
  std::uint32_t frame_rate_divisor() const override { return 1; }
  std::uint32_t target_kbps() const override { return 4000; }
  std::optional<protocol::video::DisplayReport> display_report() const override { return std::nullopt; }

  std::vector<EncodedFrame> frames;
  std::atomic<std::size_t> sent{0};
};

class PipelineTest : public testing::AppleTest {
 protected:
  void SetUp() override {
    AppleTest::SetUp();
    change([](macsim::Control& c) { c.displays = macsim::parse_displays("1:640x480@60").value(); });
  }

  // Runs until the sink has `frames` frames (the clock's time as a backstop);
  // `during` is asked once a pass with the count so far.
  host_core::pipeline::PipelineRun run(host_core::pipeline::Capturer<capture::PixelFrame>& capturer,
                                       encoder::VtEncoder& encoder, std::size_t frames,
                                       std::function<void(std::size_t)> during = {}) {
    host_core::pipeline::PipelineConfig config;
    config.device_load = false;
    return host_core::pipeline::run_pipeline(capturer, encoder, sink_, clock_, config, [&] {
      if (during) during(sink_.sent.load());
      return sink_.sent.load() >= frames || clock_.now_us() > 60'000'000;
    });
  }

  // Every frame decodes at 640 x 480; the first is a keyframe.
  void expect_decodable(std::size_t frames) {
    ASSERT_GE(sink_.frames.size(), frames);
    EXPECT_TRUE(sink_.frames.front().keyframe);
    macos_host::testing::Decoder decoder(protocol::Codec::H264);
    for (const EncodedFrame& f : sink_.frames) EXPECT_TRUE(decoder.send(f.data));
    const auto pictures = decoder.drain();
    EXPECT_EQ(pictures.size(), sink_.frames.size());
    for (const auto& p : pictures) EXPECT_EQ(std::make_pair(p.width, p.height), std::make_pair(640, 480));
  }

  transport::clock::MonotonicClock clock_;
  KeepingSink sink_;
};

// The display at 60 Hz on the Mac's own clock; its stream stopped once on
// the way and restarted by the loop.
TEST_F(PipelineTest, TheScreenStreamsAndSurvivesALostStream) {
  change([](macsim::Control& c) { c.stream.stop_code = -3805; });
  auto capturer = capture::ScreenCapturer::start(1, 640, 480, 60'000, true, clock_);
  ASSERT_TRUE(capturer.ok()) << capturer.error();
  auto encoder = encoder::VtEncoder::open({640, 480, 60'000, 4000, protocol::Codec::H264}, clock_);
  ASSERT_TRUE(encoder.ok()) << encoder.error();
  bool stopped = false;
  auto result = run(**capturer, **encoder, 40, [&](std::size_t sent) {
    if (sent >= 10 && !stopped) stopped = macsim::stop_streams() == 1;
  });
  ASSERT_TRUE(result.outcome.ok()) << result.outcome.error();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(result.report.capture_recoveries, 1u);
  EXPECT_TRUE(lines_.wait_for_line("capture: stream restarted"));
  expect_decodable(40);
  EXPECT_GE(result.report.keyframes, 2u);  // one after the restart too
}

TEST_F(PipelineTest, TheTestPatternStreams) {
  test_pattern::TestPatternCapturer capturer(host_core::test_pattern::TestPattern(640, 480), clock_,
                                             host_core::test_pointer::TestPointer(640, 480));
  auto encoder = encoder::VtEncoder::open({640, 480, 60'000, 4000, protocol::Codec::H264}, clock_);
  ASSERT_TRUE(encoder.ok()) << encoder.error();
  auto result = run(capturer, **encoder, 30);
  ASSERT_TRUE(result.outcome.ok()) << result.outcome.error();
  expect_decodable(30);
  EXPECT_EQ(result.report.keyframes, 1u);
  EXPECT_EQ(result.report.bitrate_changes, 1u);
}

}  // namespace
}  // namespace macos_host::apple
