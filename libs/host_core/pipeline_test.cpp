/*
 * Runs the capture loop against fakes on a manual clock, so its timing is repeatable. Sim wires a
 * display, an encoder and a recording sink to that clock; a test sets up failures or sink values,
 * runs for a simulated duration, then compares the report with what the encoder and sink saw. The
 * callback given to run_for is how a test changes conditions midway. The last tests call
 * LoopState, CaptureSchedule and output_wait directly with chosen instants.
 */
#include "host_core/pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "host_core/testing/pipeline_fakes.hpp"
#include "transport/testing/manual_clock.hpp"

namespace host_core::pipeline {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;
using std::chrono::nanoseconds;
using testing::DisplayCapturer;
using testing::EchoEncoder;
using transport::TransportError;

// 10^12 / 60,000 rounded down, the same value base_interval computes, so slots can be compared
// exactly.
constexpr nanoseconds k60Hz{16'666'666};

// A frame sink that keeps what it is sent; the test sets what it reports.
class RecordingSink final : public FrameSink {
 public:
  // Refusals for want of a peer are used up first, then a set failure applies to every send.
  // Refused frames are not kept, so frames[0] is the first one accepted.
  base::Result<void, TransportError> send(EncodedFrame frame) override {
    if (no_peer_sends > 0) {
      --no_peer_sends;
      return base::Err{TransportError::no_peer()};
    }
    if (failure) return base::Err{*failure};
    frames.push_back(std::move(frame));
    return base::ok;
  }
  // Reading clears the request, so setting the flag once forces one keyframe.
  bool take_keyframe_request() override { return std::exchange(keyframe_requested, false); }
  std::uint32_t frame_rate_divisor() const override { return divisor; }
  std::uint32_t target_kbps() const override { return kbps; }
  std::optional<protocol::video::DisplayReport> display_report() const override { return report; }

  std::vector<EncodedFrame> frames;
  int no_peer_sends = 0;
  std::optional<TransportError> failure;
  bool keyframe_requested = false;
  std::uint32_t divisor = 1;
  std::uint32_t kbps = 8000;
  std::optional<protocol::video::DisplayReport> report;
};

// A pipeline in simulated time: every wait of the capturer and the encoder
// moves the manual clock, so a run of seconds takes milliseconds.
struct Sim {
  explicit Sim(std::uint32_t refresh_millihertz = 60'000, microseconds latency = 2ms)
      : capturer(clock, testing::advancing(manual), refresh_millihertz),
        encoder(clock, testing::advancing(manual), 1000, latency) {}

  // Runs until `duration` has passed on the clock; `each_pass` sees the time
  // (microseconds) once per pass.
  PipelineRun run_for(microseconds duration, std::function<void(std::uint64_t)> each_pass = {}) {
    // The loop asks this once before the first pass and again after each pass. The callback runs
    // before the time check, so a change it makes is in place for the next pass.
    return run_pipeline(capturer, encoder, sink, clock, config, [&] {
      if (each_pass) each_pass(manual.now_us());
      return manual.now_us() >= static_cast<std::uint64_t>(duration.count());
    });
  }

  // The declaration order matters: clock is made from manual, and the capturer and encoder are
  // built from both.
  transport::testing::ManualClock manual;
  transport::clock::MonotonicClock clock = manual.clock();
  DisplayCapturer capturer;
  EchoEncoder encoder;
  RecordingSink sink;
  PipelineConfig config;
};

TEST(Pipeline, TwoSecondsAt60HzGive120FramesThatEchoTheirCaptureTimes) {
  Sim sim;
  const PipelineRun run = sim.run_for(2s);
  ASSERT_TRUE(run.outcome.ok()) << run.outcome.error();
  const PipelineReport& r = run.report;
  // 120 pictures with 5% allowed either way: 114 to 126.
  EXPECT_GE(r.frames_captured, 114u);
  EXPECT_LE(r.frames_captured, 126u);
  // The last picture may still be inside the encoder when the run stops.
  EXPECT_GE(r.frames_encoded + 1, r.frames_captured);

  const auto submissions = sim.encoder.submissions();
  ASSERT_FALSE(submissions.empty());
  // LoopState starts with force_keyframe set, and the first successful submission clears it.
  EXPECT_TRUE(submissions[0].forced);
  EXPECT_EQ(submissions[0].bitrate_calls_before, 1u);  // applied in the first pass
  // The target stays at 8000, so later passes find it equal to applied_kbps and leave the encoder
  // alone.
  EXPECT_EQ(sim.encoder.bitrates(), std::vector<std::uint32_t>{8000});
  EXPECT_EQ(r.bitrate_changes, 1u);
  EXPECT_EQ(r.keyframes, 1u);
  EXPECT_TRUE(std::none_of(submissions.begin() + 1, submissions.end(), [](auto& s) { return s.forced; }));

  ASSERT_EQ(sim.sink.frames.size(), r.frames_encoded);
  EXPECT_TRUE(sim.sink.frames[0].keyframe);
  // Outputs must come back in submission order with the capture time unchanged, because frame_out
  // finds its entry by equality.
  for (std::size_t i = 0; i < sim.sink.frames.size(); ++i)
    EXPECT_EQ(sim.sink.frames[i].capture_us, submissions[i].capture_us) << i;
  // 1000 is the frame size Sim gives the fake encoder.
  EXPECT_EQ(r.encoded_bytes, r.frames_encoded * 1000);

  // Pictures come as the display presents them: at most one inside the encoder.
  for (const auto& s : submissions) EXPECT_LE(s.in_flight_before, 1u);
  ASSERT_TRUE(r.host_latency && r.encode_latency && r.inside_encoder && r.send_latency && r.present_to_capture);
  EXPECT_EQ(r.encode_latency->p50_us, 2000u);  // the encoder's latency exactly
  EXPECT_EQ(r.inside_encoder->p50_us, 2000u);
  // Host latency is recorded only after a successful send, so equal counts mean every encoded
  // frame was accepted.
  EXPECT_EQ(r.host_latency->count, r.frames_encoded);

  std::uint64_t timeline_frames = 0;
  for (const auto& s : run.encoded_timeline) timeline_frames += s.frames;
  EXPECT_EQ(timeline_frames, r.frames_encoded);
  EXPECT_GE(run.encoded_timeline.size(), 2u);
  ASSERT_TRUE(r.device_load.has_value());
  // The adapter is on by default, so its stats are present, but the sink never offers a report.
  EXPECT_EQ(r.device_load->reports, 0u);
}

TEST(Pipeline, AStopThatAlreadyHoldsRunsNoPass) {
  Sim sim;
  const PipelineRun run = run_pipeline(sim.capturer, sim.encoder, sim.sink, sim.clock, sim.config, [] { return true; });
  // stop is asked before the loop is entered, so not even the bitrate has been applied.
  EXPECT_TRUE(run.outcome.ok());
  EXPECT_TRUE(sim.encoder.bitrates().empty());
  EXPECT_TRUE(sim.encoder.submissions().empty());
  EXPECT_EQ(run.report.frames_captured, 0u);
  EXPECT_FALSE(run.report.encode_latency || run.report.send_latency || run.report.host_latency ||
               run.report.inside_encoder || run.report.present_to_capture);
  EXPECT_EQ(run.report.encoder_load, encoder_load::EncoderLoadStats{});
}

TEST(Pipeline, WithAdaptationOffTheReportHoldsZerosAndNoDeviceLoad) {
  Sim sim;
  sim.config.encoder_load = false;
  sim.config.device_load = false;
  const PipelineRun run = sim.run_for(200ms);
  EXPECT_EQ(run.report.encoder_load, encoder_load::EncoderLoadStats{});
  // The lowest divisor is 1, meaning no slowdown, so this field does not default to zero.
  EXPECT_EQ(run.report.encoder_load.highest_divisor, 1u);
  EXPECT_FALSE(run.report.device_load.has_value());
}

struct LossCase {
  const char* name;
  std::uint32_t losses;
  bool survives;
};

TEST(Pipeline, LostCaptureIsRestartedTenTimesInARowAndTheEleventhEndsIt) {
  // The loop counts a loss before comparing it with the limit of 10. The tenth gives 10 > 10,
  // false, and restarts capture; the eleventh gives 11 > 10 and ends the run before another
  // restart. Both cases therefore see ten restarts.
  const LossCase cases[] = {{"ten losses are survived", 10, true}, {"eleven end the pipeline", 11, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim;
    bool injected = false;
    std::size_t submitted_before = 0;
    const PipelineRun run = sim.run_for(1s, [&](std::uint64_t now_us) {
      // The callback runs on every pass; without the flag the failures would be queued again each
      // time.
      if (!injected && now_us >= 500'000) {
        injected = true;
        // The count so far is also the index of the first submission after the losses.
        submitted_before = sim.encoder.submissions().size();
        sim.capturer.fail_next(c.losses, PipelineError::capture_lost());
      }
    });
    EXPECT_EQ(sim.capturer.reinitializations(), 10u);
    EXPECT_EQ(run.report.capture_recoveries, 10u);
    if (c.survives) {
      ASSERT_TRUE(run.outcome.ok());
      const auto submissions = sim.encoder.submissions();
      ASSERT_GT(submissions.size(), submitted_before + 1);
      // A restart forces a keyframe, and the first submission after it uses that up.
      EXPECT_TRUE(submissions[submitted_before].forced);
      EXPECT_FALSE(submissions[submitted_before + 1].forced);
    } else {
      ASSERT_FALSE(run.outcome.ok());
      EXPECT_EQ(run.outcome.error().text(), "capture was lost");
      EXPECT_EQ(sim.encoder.submissions().size(), submitted_before);
    }
  }
}

TEST(Pipeline, ErrorsEndTheLoopWithTheirText) {
  struct Case {
    const char* name;
    std::function<void(Sim&)> arrange;
    std::string text;
  };
  // Each case leaves the loop through a different error return. The prefix comes from the error's
  // kind, the rest from the text it carries.
  const Case cases[] = {
      {"a capture failure", [](Sim& s) { s.capturer.fail_next(1, PipelineError::capture("the display went away")); },
       "capture failed: the display went away"},
      {"a restart that fails",
       [](Sim& s) {
         // The loss itself is recoverable, so the error that surfaces is the one from the failed
         // restart.
         s.capturer.fail_next(1, PipelineError::capture_lost());
         s.capturer.fail_reinitialize(PipelineError::capture("no permission"));
       },
       "capture failed: no permission"},
      {"an encoder that refuses a picture",
       [](Sim& s) { s.encoder.fail_submit(PipelineError::encoder("VTCompressionSessionEncodeFrame failed: -12902")); },
       "encoder failed: VTCompressionSessionEncodeFrame failed: -12902"},
      {"a send that fails", [](Sim& s) { s.sink.failure = TransportError::closed(); },
       "send failed: connection closed by the peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim;
    c.arrange(sim);
    const PipelineRun run = sim.run_for(1s);
    ASSERT_FALSE(run.outcome.ok());
    EXPECT_EQ(run.outcome.error().text(), c.text);
  }
}

TEST(Pipeline, FramesSentBeforeThePeerIsKnownForceTheNextKeyframe) {
  Sim sim;
  // The first picture is forced by the initial state. Its output and the next two find no peer,
  // and each sets the flag again before the following submission, so pictures 0 to 3 are forced
  // and picture 4 is not. The first frame the sink keeps is picture 3.
  sim.sink.no_peer_sends = 3;
  const PipelineRun run = sim.run_for(500ms);
  ASSERT_TRUE(run.outcome.ok());
  EXPECT_EQ(run.report.frames_without_peer, 3u);
  const auto s = sim.encoder.submissions();
  ASSERT_GT(s.size(), 5u);
  // Each frame that found no peer makes the next picture a keyframe.
  EXPECT_TRUE(s[0].forced && s[1].forced && s[2].forced && s[3].forced);
  EXPECT_FALSE(s[4].forced);
  ASSERT_FALSE(sim.sink.frames.empty());
  EXPECT_TRUE(sim.sink.frames[0].keyframe);
}

TEST(Pipeline, WithoutANewPictureOnlyAKeyframeRequestResubmitsTheCurrentOne) {
  for (bool requested : {false, true}) {
    SCOPED_TRACE(requested ? "a keyframe was requested" : "nothing was requested");
    Sim sim(1000);  // the display refreshes once a second
    bool asked = false;
    const PipelineRun run = sim.run_for(1500ms, [&](std::uint64_t now_us) {
      // The request comes at 1.2 s, and no new picture arrives before the end at 1.5 s. Capture
      // times out with a keyframe pending, which sends the loop to capture_current.
      if (requested && !asked && now_us >= 1'200'000) sim.sink.keyframe_requested = asked = true;
    });
    ASSERT_TRUE(run.outcome.ok());
    const auto s = sim.encoder.submissions();
    ASSERT_EQ(s.size(), requested ? 2u : 1u);
    if (requested) {
      EXPECT_TRUE(s[1].forced);
      // The same picture is encoded twice, the second time as a keyframe.
      EXPECT_EQ(s[1].picture, s[0].picture);
      EXPECT_EQ(sim.capturer.repeats(), 1u);
    }
  }
}

TEST(Pipeline, ANewTargetIsAppliedOnceAndARefusedOneIsNotRetried) {
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "accepted");
    Sim sim;
    if (refuse) sim.encoder.refuse_bitrates();
    const PipelineRun run = sim.run_for(1s, [&](std::uint64_t now_us) {
      // Repeating the assignment on each pass is harmless, since the loop acts only when the
      // target differs from the last one tried.
      if (now_us >= 500'000) sim.sink.kbps = 6000;
    });
    ASSERT_TRUE(run.outcome.ok());
    // The list is the same in both cases: a refused target is remembered as applied, so it is
    // tried once and then left.
    EXPECT_EQ(sim.encoder.bitrates(), (std::vector<std::uint32_t>{8000, 6000}));
    EXPECT_EQ(run.report.bitrate_changes, refuse ? 0u : 2u);
    EXPECT_EQ(run.report.bitrate_change_failures, refuse ? 2u : 0u);
    ASSERT_FALSE(run.encoded_timeline.empty());
    // The series follows the sink's target even when the encoder refused it.
    EXPECT_EQ(run.encoded_timeline.back().lowest_target_kbps, 6000u);
  }
}

TEST(Pipeline, ASenderDivisorOfTwoHalvesTheFrameRate) {
  Sim sim;
  sim.sink.divisor = 2;
  const PipelineRun run = sim.run_for(2s);
  // Every second refresh gives 60 pictures in two seconds, again with 5% either way.
  EXPECT_GE(run.report.frames_captured, 57u);
  EXPECT_LE(run.report.frames_captured, 63u);
}

TEST(Pipeline, EachDisplayReportIsPassedOnOnce) {
  Sim sim;
  // The counters are running totals, and the first report serves only as the baseline. The second
  // adds 130 - 100 = 30 delivered and 1 - 0 = 1 dropped, so just one report is counted.
  sim.sink.report = protocol::video::DisplayReport{.sequence = 1, .frames_delivered = 100, .frames_dropped = 0};
  const PipelineRun run = sim.run_for(1s, [&](std::uint64_t now_us) {
    if (now_us >= 500'000) sim.sink.report = protocol::video::DisplayReport{2, 130, 1};
  });
  ASSERT_TRUE(run.report.device_load.has_value());
  EXPECT_EQ(run.report.device_load->reports, 1u);
  EXPECT_EQ(run.report.device_load->frames_delivered, 30u);
  EXPECT_EQ(run.report.device_load->frames_dropped, 1u);
}

TEST(Pipeline, ASlowEncoderHoldsCaptureBackAtOnePictureInside) {
  // 40 ms inside the encoder spans more than two 16.7 ms intervals, so pictures would pile up. The
  // loop captures only while at most one is inside, and otherwise waits for output.
  Sim sim(60'000, 40ms);
  const PipelineRun run = sim.run_for(1s);
  ASSERT_TRUE(run.outcome.ok());
  const auto s = sim.encoder.submissions();
  for (const auto& sub : s) EXPECT_LE(sub.in_flight_before, 1u);
  EXPECT_LT(s.size(), 60u);
}

// ------------------------------------------------------------------ loop state

Instant at(nanoseconds t) { return instant::at(t); }

TEST(LoopState, SlotsCombineTheDivisorsAndTheDeviceRung) {
  PipelineConfig config;
  {
    LoopState state(config, at(0s));
    EXPECT_EQ(state.slot(k60Hz, 1), k60Hz);
    EXPECT_EQ(state.slot(k60Hz, 2), k60Hz * 2);
  }
  {
    // An encoder divisor of 3 (reached with the sender at 2) and the sender's 2: three base intervals.
    LoopState state(config, at(0s));
    nanoseconds t = 0s;
    std::uint64_t capture = 1;
    // Submits a picture and settles it at once, as if it had spent the given time inside. It is
    // not a keyframe, so the time reaches the load adapter.
    auto frame = [&](nanoseconds inside, nanoseconds interval) {
      state.submitted(at(t), capture, interval);
      state.frame_out(capture++, false, at(t + inside));
      t += 20ms;
    };
    for (int i = 0; i < 30; ++i) frame(80ms, k60Hz * 2);
    while (t < 3s) frame(80ms, k60Hz * 2);
    EXPECT_EQ(state.slot(k60Hz, 2), k60Hz * 3);
  }
  {
    // Heavy drops step the device to 30 Hz: 16.67 ms stretches to 33.33 ms.
    LoopState state(config, at(0s));
    // The totals have to keep growing, and the sequence must change for a report to be taken. Each
    // simulated second adds 50 delivered and 10 dropped.
    protocol::video::DisplayReport r{};
    for (int s = 1; s <= 16; ++s) {
      ++r.sequence;
      r.frames_delivered += 50;
      r.frames_dropped += 10;
      state.display_report(r, k60Hz, at(std::chrono::seconds(s)));
    }
    EXPECT_EQ(state.slot(k60Hz, 1), nanoseconds(33'333'333));
  }
}

TEST(LoopState, AnOutputSettlesItsEntryAndDropsTheOlderOnes) {
  PipelineConfig config;
  LoopState state(config, at(0s));
  state.submitted(at(1ms), 100, k60Hz);
  state.submitted(at(2ms), 200, k60Hz);
  state.submitted(at(3ms), 300, k60Hz);
  // Entries 100 and 200 are discarded on the way to 300, whose time inside is 8 - 3 = 5 ms. That
  // is the single sample checked below.
  state.frame_out(300, false, at(8ms));
  state.frame_out(100, false, at(9ms));  // dropped with the match above: nothing
  const PipelineRun run = std::move(state).finish(at(10ms), base::ok);
  ASSERT_TRUE(run.report.inside_encoder.has_value());
  EXPECT_EQ(run.report.inside_encoder->count, 1u);
  EXPECT_EQ(run.report.inside_encoder->max_us, 5000u);
}

TEST(LoopState, AtMost64PicturesAreTracked) {
  PipelineConfig config;
  LoopState state(config, at(0s));
  // The 65th submission finds 64 entries and pushes out the first, so capture time 1 no longer has
  // an entry.
  for (std::uint64_t i = 1; i <= 65; ++i) state.submitted(at(std::chrono::milliseconds(i)), i, k60Hz);
  state.frame_out(1, false, at(100ms));  // the oldest was dropped to make room
  const PipelineRun run = std::move(state).finish(at(100ms), base::ok);
  EXPECT_FALSE(run.report.inside_encoder.has_value());
}

TEST(CaptureSchedule, PacesCaptureToTheInterval) {
  const nanoseconds i = k60Hz;
  CaptureSchedule s(at(1s));
  EXPECT_EQ(s.earliest(i), at(1s) - i / 4);  // a quarter early even at the start
  CaptureSchedule origin(at(0s));
  // A quarter interval before zero would be negative, so the due time is returned unchanged.
  EXPECT_EQ(origin.earliest(i), at(0s));  // never before the clock's origin

  // A fresh picture: the next is due about 1% sooner than a whole interval.
  s.captured(at(1s), i, true);
  // In nanoseconds after the capture: 16,501,649 - 4,166,666 = 12,334,983.
  EXPECT_EQ(s.earliest(i), at(1s) + i * 100 / 101 - i / 4);
  // An early capture keeps the cadence of the due times.
  CaptureSchedule cadence(at(0s));
  cadence.captured(at(100ms), i, false);
  // Captured at about 114.7 ms, 2 ms before the due time of 116.7. The next due time is 133.3 ms,
  // not the 131.3 that counting from the capture would give.
  cadence.captured(at(100ms) + i - 2ms, i, false);
  EXPECT_EQ(cadence.earliest(i), at(100ms) + 2 * i - i / 4);
  // A late one restarts it from the capture moment.
  cadence.captured(at(100ms) + 3 * i, i, false);
  EXPECT_EQ(cadence.earliest(i), at(100ms) + 4 * i - i / 4);
  // A new interval counts from the last capture.
  EXPECT_EQ(cadence.earliest(2 * i), at(100ms) + 3 * i + 2 * i - i / 2);
}

TEST(Pipeline, OutputWaitsAreAtLeastOneMillisecondAndAtMostTheCaptureTimeout) {
  struct Case {
    nanoseconds until;
    microseconds wait;
  };
  // Times already passed and times under 1 ms are raised to 1 ms, 3.5 ms is kept as it is, and 40
  // ms is cut to the 10 ms timeout.
  const Case cases[] = {{-5ms, 1ms}, {0ms, 1ms}, {400us, 1ms}, {1ms, 1ms}, {3'500us, 3'500us}, {40ms, 10ms}};
  for (const auto& c : cases) EXPECT_EQ(detail::output_wait(at(1s) + c.until, at(1s), 10ms), c.wait) << c.until.count();
}

}  // namespace
}  // namespace host_core::pipeline
