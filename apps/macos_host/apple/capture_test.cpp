#include "macos_host/apple/capture.hpp"

#include <gtest/gtest.h>

#include "macos_host/apple/testing/apple_test.hpp"
#include "macos_host/apple/testing/pictures.hpp"
#include "macsim/core_video.hpp"
#include "macsim/screen_capture_kit.hpp"
#include "transport/testing/manual_clock.hpp"

namespace macos_host::apple::capture {
namespace {

using namespace std::chrono_literals;
using host_core::pipeline::PipelineError;
using stream_error::StreamFailureKind;
using testing::bt709_video;
using testing::sample_at;
using testing::YCbCr;

// One refresh of a 60 Hz display on the streams' clock, rounded up.
constexpr std::chrono::nanoseconds kRefresh{16'666'667};
constexpr YCbCr kWhite{235, 128, 128};
constexpr const char* kDomain = "com.apple.ScreenCaptureKit.SCStreamErrorDomain";

class CaptureTest : public testing::AppleTest {
 protected:
  void SetUp() override {
    AppleTest::SetUp();
    change([](macsim::Control& c) {
      c.displays = macsim::parse_displays("1:1280x720@60").value();
      c.stream.clock = macsim::StreamClock::kDriven;
    });
  }

  base::Result<std::unique_ptr<ScreenCapturer>, StreamFailure> start(bool hide_cursor = true, Waits waits = {},
                                                                     std::uint32_t rate_mhz = 60'000) {
    return ScreenCapturer::start(1, 1280, 720, rate_mhz, hide_cursor, clock_.clock(), waits);
  }

  // One display refresh, and the frame it gave.
  static Captured next(ScreenCapturer& c) {
    EXPECT_EQ(macsim::advance_stream_clock(kRefresh), 1u);
    auto got = c.capture(10s);
    EXPECT_TRUE(got.ok() && got->has_value()) << (got.ok() ? "timed out" : got.error().text());
    return got.ok() && got->has_value() ? std::move(**got) : Captured{};
  }

  // Waits until the stand-in's output handler returned for `n` frames of this status.
  static bool delivered(long status, int n = 1) {
    int seen = 0;
    return macsim::wait_for_trace(
               [&](const macsim::TraceEntry& e) {
                 return e.name == "stream frame delivered" && e.detail["status"] == status && ++seen == n;
               },
               10s)
        .has_value();
  }

  static nlohmann::json stream_settings() {
    for (const auto& e : macsim::trace())
      if (e.name == "initWithFilter:configuration:delegate:") return e.detail;
    return nullptr;
  }

  transport::testing::ManualClock clock_{1'000};
};

TEST_F(CaptureTest, SixtyRefreshesGiveSixtyCompleteFramesOfThePaintedColours) {
  auto capturer = start();
  ASSERT_TRUE(capturer.ok()) << capturer.error();
  const YCbCr background = bt709_video(macsim::display_colour(1));
  for (std::uint64_t i = 1; i <= 60; ++i) {
    clock_.set_us(1'000 + i * 16'667);
    const Captured c = next(**capturer);
    ASSERT_TRUE(c.frame.buffer);
    CVPixelBufferRef b = c.frame.buffer.get();
    ASSERT_EQ(CVPixelBufferGetPixelFormatType(b), kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
    ASSERT_EQ(CVPixelBufferGetWidth(b), 1280u);
    ASSERT_EQ(CVPixelBufferGetHeight(b), 720u);
    // Stamped on arrival with the session's clock, handed out on it too.
    EXPECT_EQ(c.presented_us, clock_.now_us());
    EXPECT_EQ(c.frame.captured_us, clock_.now_us());
    EXPECT_EQ(c.captured_us, clock_.now_us());
    // The display's colour where the bar never comes (it moves 8 pixels a frame); the white bar.
    for (auto [x, y] : {std::pair<std::size_t, std::size_t>{1000, 400}, {1200, 650}})
      EXPECT_TRUE(testing::near(sample_at(b, x, y), background, 2)) << sample_at(b, x, y) << " at frame " << i;
    EXPECT_TRUE(testing::near(sample_at(b, i * 8 + 8, 400), kWhite, 2)) << sample_at(b, i * 8 + 8, 400);
  }
  EXPECT_EQ((*capturer)->frames_replaced(), 0u);
}

TEST_F(CaptureTest, TheStreamIsConfiguredAsAsked) {
  struct Case {
    std::uint32_t rate_mhz;
    bool hide_cursor;
    std::int64_t timescale;  // of an interval of value 1000
  };
  for (const Case& c : {Case{60'000, true, 60'000}, Case{0, false, 1}, Case{4'294'967'295u, true, 2'147'483'647}}) {
    auto capturer = start(c.hide_cursor, {}, c.rate_mhz);
    ASSERT_TRUE(capturer.ok()) << capturer.error();
    const nlohmann::json s = stream_settings();
    EXPECT_EQ(s["width"], 1280);
    EXPECT_EQ(s["height"], 720);
    EXPECT_EQ(s["format"], kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
    EXPECT_EQ(s["matrix"], "kCGDisplayStreamYCbCrMatrix_ITU_R_709_2");
    EXPECT_EQ(s["color_space"], "kCGColorSpaceSRGB");
    EXPECT_EQ(s["queue_depth"], 3);
    EXPECT_EQ(s["scales_to_fit"], true);
    EXPECT_EQ(s["preserves_aspect"], true);
    EXPECT_EQ(s["shows_cursor"], !c.hide_cursor);
    EXPECT_EQ(s["interval_value"], 1000);
    EXPECT_EQ(s["interval_timescale"], c.timescale) << c.rate_mhz;
    capturer->reset();
    restart_mac();
  }
}

TEST_F(CaptureTest, TheCursorIsInThePicturesUnlessHidden) {
  change([](macsim::Control& c) { c.stream.cursor = std::make_pair(600.0, 300.0); });
  const YCbCr background = bt709_video(macsim::display_colour(1));
  for (bool hide : {false, true}) {
    auto capturer = start(hide);
    ASSERT_TRUE(capturer.ok());
    const Captured c = next(**capturer);
    // The arrow's tip is its black outline; a little below and right, its white inside.
    const YCbCr tip = sample_at(c.frame.buffer.get(), 600, 300);
    const YCbCr inside = sample_at(c.frame.buffer.get(), 602, 308);
    if (hide) {
      EXPECT_TRUE(testing::near(tip, background, 2)) << tip;
      EXPECT_TRUE(testing::near(inside, background, 2)) << inside;
    } else {
      EXPECT_LE(tip.y, 60) << tip;
      EXPECT_GE(inside.y, 200) << inside;
    }
  }
}

TEST_F(CaptureTest, TheCursorIsAtTheMainDisplaysCentreUnlessMoved) {
  auto capturer = start(false);
  ASSERT_TRUE(capturer.ok());
  const Captured c = next(**capturer);
  EXPECT_LE(sample_at(c.frame.buffer.get(), 640, 360).y, 60);
}

// The display's picture scaled into the asked size, its aspect kept with
// black bars.
TEST_F(CaptureTest, AnotherAspectGetsBlackBars) {
  auto capturer = ScreenCapturer::start(1, 1280, 1024, 60'000, true, clock_.clock());
  ASSERT_TRUE(capturer.ok());
  const Captured c = next(**capturer);
  CVPixelBufferRef b = c.frame.buffer.get();
  ASSERT_EQ(CVPixelBufferGetHeight(b), 1024u);
  const YCbCr black{16, 128, 128};
  const YCbCr background = bt709_video(macsim::display_colour(1));
  // 720 lines fill 1280 x 720 of it, centred: 152 black lines above and below.
  for (std::size_t y : {0, 150, 874, 1023}) EXPECT_TRUE(testing::near(sample_at(b, 1000, y), black, 1)) << y;
  for (std::size_t y : {154, 512, 870}) EXPECT_TRUE(testing::near(sample_at(b, 1000, y), background, 2)) << y;
}

// Ticks come at the asked interval, never faster than the display refreshes.
TEST_F(CaptureTest, FramesComeNoFasterThanAskedOrRefreshed) {
  struct Case {
    const char* displays;
    std::uint32_t rate_mhz;
    std::size_t ticks_in_a_second;
  };
  for (const Case& c : {Case{"1:1280x720@30", 120'000, 30}, Case{"1:1280x720@60", 10'000, 10},
                        Case{"1:1280x720@60", 60'000, 60}}) {
    change([&](macsim::Control& m) { m.displays = macsim::parse_displays(c.displays).value(); });
    auto capturer = start(true, {}, c.rate_mhz);
    ASSERT_TRUE(capturer.ok());
    // A millisecond at a time, each frame handled before the next tick: a
    // burst of ticks would find the three buffers still queued and drop.
    std::size_t ticks = 0;
    for (int ms = 0; ms < 1000; ++ms) {
      const std::size_t made = macsim::advance_stream_clock(1ms);
      if (made == 0) continue;
      ticks += made;
      ASSERT_TRUE(delivered(SCFrameStatusComplete, static_cast<int>(ticks))) << ticks;
    }
    EXPECT_EQ(ticks, c.ticks_in_a_second) << c.displays << " " << c.rate_mhz;
    capturer->reset();
    restart_mac();
  }
}

TEST_F(CaptureTest, OnTheMacsOwnClockFramesComeByThemselves) {
  change([](macsim::Control& c) { c.stream.clock = macsim::StreamClock::kReal; });
  auto capturer = start();
  ASSERT_TRUE(capturer.ok());
  for (int i = 0; i < 3; ++i) {
    auto got = (*capturer)->capture(10s);
    ASSERT_TRUE(got.ok() && got->has_value()) << i;
  }
}

// Frames the program holds are buffers the stream cannot reuse: with all
// three held, a refresh delivers nothing until one is let go.
TEST_F(CaptureTest, HeldFramesStarveTheStream) {
  auto capturer = start();
  ASSERT_TRUE(capturer.ok());
  std::vector<Captured> held;
  for (int i = 0; i < 3; ++i) held.push_back(next(**capturer));
  EXPECT_EQ(macsim::advance_stream_clock(kRefresh), 1u);
  ASSERT_TRUE(macsim::wait_for_trace([](const auto& e) { return e.name == "stream frame dropped"; }, 10s));
  EXPECT_FALSE(*(*capturer)->capture(0ms));
  held.erase(held.begin());
  const Captured again = next(**capturer);
  EXPECT_TRUE(again.frame.buffer);
}

TEST_F(CaptureTest, ADisplayThatGoesAwayLosesTheStream) {
  auto capturer = start();
  ASSERT_TRUE(capturer.ok());
  change([](macsim::Control& c) { c.displays = macsim::parse_displays("2:1280x720@60").value(); });
  EXPECT_EQ(macsim::advance_stream_clock(kRefresh), 1u);
  auto lost = (*capturer)->capture(10s);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().kind(), PipelineError::Kind::CaptureLost);
  EXPECT_TRUE(lines_.wait_for_line(fmt::format("capture: stream lost (the display is no longer there ({} -3815))", kDomain)));
}

TEST_F(CaptureTest, WithoutActivityCaptureTimesOutAndTheCurrentFrameStays) {
  auto capturer = start();
  ASSERT_TRUE(capturer.ok());
  EXPECT_FALSE((*capturer)->capture_current()->has_value());  // nothing arrived yet
  const Captured first = next(**capturer);
  change([](macsim::Control& c) { c.activity = false; });
  EXPECT_EQ(macsim::advance_stream_clock(kRefresh), 1u);
  ASSERT_TRUE(delivered(SCFrameStatusIdle));  // the idle frame reached the observer, which kept nothing
  auto none = (*capturer)->capture(0ms);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  clock_.set_us(5'000);
  auto again = (*capturer)->capture_current();
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ((*again)->frame.buffer.get(), first.frame.buffer.get());
  EXPECT_FALSE((*again)->presented_us);  // repeated, not presented
  EXPECT_EQ((*again)->captured_us, 5'000u);
}

TEST_F(CaptureTest, AFrameNotTakenInTimeIsReplacedAndCounted) {
  auto capturer = start();
  ASSERT_TRUE(capturer.ok());
  EXPECT_EQ(macsim::advance_stream_clock(kRefresh * 2), 2u);
  ASSERT_TRUE(delivered(SCFrameStatusComplete, 2));
  auto got = (*capturer)->capture(0ms);
  ASSERT_TRUE(got.ok() && got->has_value());
  // The second frame's bar, 16 pixels in.
  EXPECT_TRUE(testing::near(sample_at((*got)->frame.buffer.get(), 24, 400), kWhite, 2));
  EXPECT_EQ((*capturer)->frames_replaced(), 1u);
}

// How each way a stream ends reaches the pipeline.
TEST_F(CaptureTest, AStoppedStreamReportsWhyAndARestartResumesTheFrames) {
  const std::string permission =
      "capture failed: the Screen Recording permission was withdrawn (the user declined screen capture for this app "
      "(com.apple.ScreenCaptureKit.SCStreamErrorDomain -3801))";
  struct Case {
    const char* name;
    std::function<void()> stop;
    std::string text;  // what capture and capture_current answer
  };
  const auto stop_with = [this](std::int64_t code, const char* description) {
    return [=, this] {
      change([&](macsim::Control& c) {
        c.stream.stop_code = code;
        c.stream.stop_description = description;
      });
      EXPECT_EQ(macsim::stop_streams(), 1u);
    };
  };
  const Case cases[] = {
      {"permission withdrawn",
       [this] {
         change([](macsim::Control& c) { c.screen_recording = macsim::ScreenRecording::kDenied; });
         EXPECT_EQ(macsim::advance_stream_clock(kRefresh), 1u);  // the next refresh finds it gone
       },
       permission},
      {"stopped by the user", stop_with(-3817, "the user stopped sharing"),
       fmt::format("capture failed: the user stopped sharing ({} -3817)", kDomain)},
      {"interrupted", stop_with(-3805, "the connection was interrupted"), "capture was lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto capturer = start();
    ASSERT_TRUE(capturer.ok());
    // One frame left untaken and replaced: counted across the restart.
    EXPECT_EQ(macsim::advance_stream_clock(kRefresh * 2), 2u);
    ASSERT_TRUE(delivered(SCFrameStatusComplete, 2));
    c.stop();
    ASSERT_TRUE(macsim::wait_for_trace([](const auto& e) { return e.name == "stream stopped"; }, 10s));
    auto lost = (*capturer)->capture(10s);
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.error().text(), c.text);
    auto current = (*capturer)->capture_current();
    ASSERT_FALSE(current.ok());
    EXPECT_EQ(current.error().text(), c.text);
    if (lost.error().kind() == PipelineError::Kind::CaptureLost) {
      EXPECT_TRUE(lines_.wait_for_line(
          fmt::format("capture: stream lost (the connection was interrupted ({} -3805))", kDomain)));
      ASSERT_TRUE((*capturer)->reinitialize().ok());
      EXPECT_TRUE(lines_.wait_for_line("capture: stream restarted"));
      EXPECT_EQ((*capturer)->replaced_total(), 1u);
      const Captured resumed = next(**capturer);
      EXPECT_TRUE(resumed.frame.buffer);
      EXPECT_EQ((*capturer)->frames_replaced(), 1u);
    }
    capturer->reset();
    restart_mac();
  }
}

TEST_F(CaptureTest, ARestartThatCannotListTheDisplayIsRetriedByThePipeline) {
  auto capturer = start({}, Waits{5s, 1ms});
  ASSERT_TRUE(capturer.ok());
  change([](macsim::Control& c) { c.displays = macsim::parse_displays("2:1280x720@60").value(); });
  ASSERT_TRUE((*capturer)->reinitialize().ok());
  EXPECT_TRUE(lines_.wait_for_line("capture: restart failed (display 1 is no longer connected); retrying"));
  EXPECT_FALSE((*capturer)->has_stream());
  auto lost = (*capturer)->capture(0ms);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().kind(), PipelineError::Kind::CaptureLost);
}

TEST_F(CaptureTest, StartFailures) {
  struct Case {
    const char* name;
    std::function<void(macsim::Control&)> setup;
    StreamFailure failure;
  };
  const Case cases[] = {
      {"no permission", [](macsim::Control& c) { c.screen_recording = macsim::ScreenRecording::kDenied; },
       {StreamFailureKind::PermissionWithdrawn,
        fmt::format("the user declined screen capture for this app ({} -3801)", kDomain)}},
      {"no such display", [](macsim::Control& c) { c.displays = macsim::parse_displays("2:800x600@60").value(); },
       {StreamFailureKind::Interrupted, "display 1 is no longer connected"}},
      {"output refused", [](macsim::Control& c) { c.stream.add_output_error = -3812; },
       {StreamFailureKind::Interrupted, fmt::format("the stand-in refused the output ({} -3812)", kDomain)}},
      {"start never answered", [](macsim::Control& c) { c.stream.hold_start = true; },
       {StreamFailureKind::Interrupted, "starting the capture did not finish within 0.05 s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    change(c.setup);
    auto capturer = start(true, Waits{50ms, 250ms});
    ASSERT_FALSE(capturer.ok());
    EXPECT_EQ(capturer.error(), c.failure);
    restart_mac();
  }
}

// A start that finishes after the capturer gave up on it: the stream was
// stopped, its output taken off and the queue run dry, as closing does, so
// no frame reaches the observer once the start has failed.
TEST_F(CaptureTest, AStartAnsweredAfterItTimedOutBringsNoFrame) {
  change([](macsim::Control& c) { c.stream.hold_start = true; });
  auto capturer = start(true, Waits{50ms, 250ms});
  ASSERT_FALSE(capturer.ok());
  EXPECT_EQ(capturer.error().message, "starting the capture did not finish within 0.05 s");
  macsim::answer_held_starts();
  const std::size_t ticks = macsim::advance_stream_clock(kRefresh * 3);
  if (ticks > 0) {
    EXPECT_TRUE(delivered(SCFrameStatusComplete, static_cast<int>(ticks)));
  }
  std::vector<std::string> calls;
  for (const auto& e : macsim::trace()) {
    if (e.name == "SCStream start" || e.name == "SCStream stop" || e.name == "removeStreamOutput:type:error:")
      calls.push_back(e.name);
    if (e.name == "stream frame delivered") {
      EXPECT_EQ(e.detail["handled"], false) << "frame " << e.detail["frame"];
    }
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"SCStream start", "SCStream stop", "removeStreamOutput:type:error:"}));
  EXPECT_EQ(macsim::running_streams(), 0u);
  macsim::stop_streams();  // a stream left running would outlive the test
}

TEST_F(CaptureTest, AStopThatNeverFinishesIsWrittenAndClosingGoesOn) {
  auto capturer = start(true, Waits{50ms, 250ms});
  ASSERT_TRUE(capturer.ok());
  change([](macsim::Control& c) { c.stream.hold_stop = true; });
  capturer->reset();
  EXPECT_TRUE(lines_.wait_for_line("capture: stopping the capture did not finish within 0.05 s"));
  EXPECT_EQ(macsim::running_streams(), 0u);
}

// The observer class cannot be made twice: a class of that name made
// elsewhere ends the capture. In a child, so that this process has not made
// its own class yet.
TEST_F(CaptureTest, AForeignClassOfTheObserversNameEndsTheCapture) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto child = [this] {
    Class foreign = objc_allocateClassPair(objc_getClass("NSObject"), kObserverClass, 0);
    objc_registerClassPair(foreign);
    auto capturer = start();
    const StreamFailure want{StreamFailureKind::Ended,
                             "a class named SidewellStreamObserver that this program did not make exists already"};
    std::_Exit(!capturer.ok() && capturer.error() == want ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace macos_host::apple::capture
