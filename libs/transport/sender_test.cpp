/*
 * Exercises VideoSender against a simulated device: cutting frames into fragments, resending on
 * NACK, keyframe requests, rate and parity control, counters and channel ownership. Most tests
 * build a Link, where the sender and a VideoReceiver share an in-memory datagram pair and a clock
 * that moves only when told, so time limits can be checked exactly. What the sender sends waits in
 * the device's inbox until the test takes or drains it. What the device sends waits until
 * poll_feedback handles it, so a test must pump feedback before it checks the effect. The last two
 * tests use a sealed, lossy path and real threads instead.
 */
#include "transport/sender.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "transport/secure/sealed_datagram.hpp"
#include "transport/testing/manual_clock.hpp"
#include "transport/testing/memory.hpp"
#include "transport/testing/video_receiver.hpp"

namespace transport::sender {
namespace {

using namespace std::chrono_literals;
using protocol::video::Datagram;
using protocol::video::FragmentRange;
using testing::ManualClock;
using testing::MemoryDatagram;
using testing::VideoReceiver;

constexpr std::uint32_t kSession = 0x5e55'1011;
// A start other than zero lets a test tell an absolute clock reading from a time counted since the
// sender was made.
constexpr std::uint64_t kStartUs = 10'000'000;

// The bytes depend only on length and seed, so a test can rebuild the expected data later instead
// of keeping it.
EncodedFrame frame_of(std::size_t length, std::uint32_t seed, bool keyframe = false, std::uint64_t capture_us = 77) {
  EncodedFrame f;
  f.data.resize(length);
  // The multiplication spreads neighbouring seeds such as 1 and 2 over the 32-bit range; unsigned
  // overflow simply wraps. Seed 0 starts at x = 1.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : f.data) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte, because the low bits of a generator modulo 2^32 repeat after very few
    // steps.
    b = static_cast<std::uint8_t>(x >> 24);
  }
  f.capture_us = capture_us;
  f.keyframe = keyframe;
  return f;
}

// With FEC off a sent frame adds only its fragments to the inbox, so tests can count datagrams
// exactly. A default config may add parity once loss is reported.
SenderConfig without_parity() {
  SenderConfig c;
  c.fec = fec::FecMode::off();
  return c;
}

// A sender and a device over an in-memory pair, on a clock the test moves.
struct Link {
  explicit Link(const SenderConfig& config = without_parity()) : time(kStartUs) {
    auto [host, device_end] = MemoryDatagram::pair();
    // Both handles must be taken before the moves below, which leave host and device_end null.
    confirmations = host->confirmations();
    to_device = device_end->inbox();
    sender = std::make_unique<VideoSender>(std::move(host), kSession, time.clock(), config);
    device = std::make_unique<VideoReceiver>(std::move(device_end), kSession);
  }

  // Lets the sender handle everything the device sent.
  std::vector<Feedback> feedback() {
    std::vector<Feedback> out;
    // A zero wait takes only what is already queued. An ok result without a value means nothing is
    // left; an error is recorded as a failure and also ends the loop.
    for (;;) {
      auto got = sender->poll_feedback(0us);
      EXPECT_TRUE(got.ok());
      if (!got.ok() || !got->has_value()) return out;
      out.push_back(**got);
    }
  }
  // The size check does not stop the test, so an empty list yields Ignored rather than a call to
  // front() on an empty vector.
  Feedback one_feedback() {
    auto all = feedback();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Feedback{Feedback::Ignored{}} : all.front();
  }
  // A failed ASSERT returns from drain only; the calling test goes on.
  void drain() { ASSERT_TRUE(device->drain(0us).ok()); }
  void advance(std::chrono::microseconds by) { time.advance(by); }

  // Declared before sender so that it is destroyed after it: the sender runs on this clock.
  ManualClock time;
  std::shared_ptr<std::atomic<int>> confirmations;
  std::shared_ptr<testing::Inbox<base::Bytes>> to_device;
  std::unique_ptr<VideoSender> sender;
  std::unique_ptr<VideoReceiver> device;
};

TEST(VideoSender, CutsFramesIntoFragmentsOfAtMost1154Bytes) {
  struct Case {
    const char* shows;
    std::size_t length;
    std::uint16_t fragments;
    std::size_t last_payload;
  };
  // 4096 fragments of 1154 bytes make 4,726,784 bytes, the largest frame. At 1155 bytes the second
  // fragment carries the one byte left over.
  const Case kCases[] = {
      {"one byte", 1, 1, 1},
      {"exactly one full fragment", 1154, 1, 1154},
      {"one byte more spills into a second", 1155, 2, 1},
      {"the largest frame", 4'726'784, 4096, 1154},
  };
  for (const Case& c : kCases) {
    // A new link per case starts frame ids and counters at zero, which the checks below rely on.
    Link link;
    const EncodedFrame sent = frame_of(c.length, 3, true, 123456);
    ASSERT_TRUE(link.sender->send(sent).ok()) << c.shows;
    std::deque<base::Bytes> datagrams = link.to_device->take_all();
    ASSERT_EQ(datagrams.size(), c.fragments) << c.shows;
    // Only the last fragment may be shorter than 1154 bytes, so it shows both the count and the
    // remainder.
    auto last = protocol::video::decode_datagram(datagrams.back());
    ASSERT_TRUE(last.ok());
    const auto& f = std::get<protocol::video::Fragment>(last->body);
    EXPECT_EQ(last->session_id, kSession);
    EXPECT_EQ(f.frame_id, 0u);
    EXPECT_TRUE(f.keyframe);
    EXPECT_EQ(f.capture_us, 123456u);
    EXPECT_EQ(f.fragment_index, c.fragments - 1);
    EXPECT_EQ(f.fragment_count, c.fragments);
    EXPECT_EQ(f.payload.size(), c.last_payload) << c.shows;
    const SenderStats stats = link.sender->stats();
    EXPECT_EQ(stats.frames, 1u);
    EXPECT_EQ(stats.fragments, c.fragments);
    EXPECT_EQ(stats.payload_bytes, c.length);
  }
}

TEST(VideoSender, RefusesEmptyAndOversizedFramesWithoutSendingOrCounting) {
  // The two lengths just outside the accepted range.
  for (std::size_t length : {std::size_t{0}, std::size_t{4'726'785}}) {
    Link link;
    auto sent = link.sender->send(frame_of(length, 1));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), TransportError::frame_too_large(length, 4'726'784));
    EXPECT_EQ(link.to_device->size(), 0u);
    // Comparing with a default SenderStats catches any counter that moved. rate is copied from the
    // sender itself, which leaves it out of the comparison.
    EXPECT_EQ(link.sender->stats(), SenderStats{.rate = link.sender->stats().rate});
  }
  EXPECT_EQ(TransportError::frame_too_large(4'726'785, kMaxFrameBytes).text(),
            "frame of 4726785 bytes cannot be sent (1..=4726784)");
}

TEST(VideoSender, FramesArriveByteIdenticalWithConsecutiveIds) {
  Link link;
  std::vector<EncodedFrame> sent;
  // Lengths from 1000 to 13,000 bytes span one to twelve fragments, and differing seeds and
  // capture times would reveal swapped frames.
  for (std::uint32_t i = 0; i < 5; ++i) sent.push_back(frame_of(1000 + i * 3000, i, i == 0, 1000 + i));
  for (const auto& f : sent) ASSERT_TRUE(link.sender->send(f).ok());
  link.drain();
  ASSERT_EQ(link.device->frames().size(), sent.size());
  for (std::uint32_t i = 0; i < sent.size(); ++i) {
    const auto& got = link.device->frames()[i];
    EXPECT_EQ(got.frame_id, i);
    EXPECT_EQ(got.keyframe, sent[i].keyframe);
    EXPECT_EQ(got.capture_us, sent[i].capture_us);
    EXPECT_EQ(got.data, sent[i].data);
  }
}

TEST(VideoSender, HistoryKeeps120FramesAndForgetsTheOldest) {
  Link link;
  // Ids run from 0 to 120, so the last frame pushes frame 0 out of the history.
  for (std::uint32_t i = 0; i < 121; ++i) ASSERT_TRUE(link.sender->send(frame_of(100, i)).ok());
  link.to_device->take_all();
  ASSERT_TRUE(link.device->send_nack(0, {{0, 1}}).ok());
  ASSERT_TRUE(link.device->send_nack(1, {{0, 1}}).ok());
  const auto handled = link.feedback();
  ASSERT_EQ(handled.size(), 2u);
  // A NACK for a forgotten frame is no error: it is answered with zero fragments and still counts
  // in nacks.
  EXPECT_EQ(handled[0], (Feedback{Feedback::Resent{0, 0}}));
  EXPECT_EQ(handled[1], (Feedback{Feedback::Resent{1, 1}}));
  EXPECT_EQ(link.sender->stats().nacks, 2u);
}

TEST(VideoSender, HistoryIsBoundedByBytesToo) {
  SenderConfig config = without_parity();
  // Two frames of 10,000 bytes fit and three do not, so the byte limit acts long before the limit
  // of 120 frames.
  config.history_bytes = 25'000;
  Link link(config);
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(link.sender->send(frame_of(10'000, i)).ok());
  ASSERT_TRUE(link.device->send_nack(0, {{0, 1}}).ok());
  ASSERT_TRUE(link.device->send_nack(1, {{0, 1}}).ok());
  const auto handled = link.feedback();
  EXPECT_EQ(handled[0], (Feedback{Feedback::Resent{0, 0}}));  // 30,000 bytes: the first went
  EXPECT_EQ(handled[1], (Feedback{Feedback::Resent{1, 1}}));
}

// Until a report arrives the limit is 50 + 150 = 200 ms, and an age equal to it is still answered.
// A reported 400 ms with a 300 ms timeout gives 700 ms. A reported 5 s counts as 1 s, so the limit
// is 1300 ms and 1301 ms is too old.
TEST(VideoSender, NackAgeLimitIsRoundTripPlusFrameTimeout) {
  struct Case {
    const char* shows;
    std::optional<std::uint32_t> report_rtt_us;  // with frame timeout 300 ms when given
    std::chrono::microseconds nack_after;
    bool too_old;
  };
  const Case kCases[] = {
      {"unknown round trip: 50 + 150 ms, at the limit", std::nullopt, 200ms, false},
      {"unknown round trip: 300 ms is too old", std::nullopt, 300ms, true},
      {"reported 400 ms + 300 ms", 400'000, 690ms, false},
      {"reported 400 ms + 300 ms, past it", 400'000, 701ms, true},
      {"round trip counts at most 1 s", 5'000'000, 1301ms, true},
  };
  for (const Case& c : kCases) {
    Link link;
    if (c.report_rtt_us) {
      ASSERT_TRUE(link.device->send_report(link.device->next_report(100'000, *c.report_rtt_us, 300)).ok());
      // The report must be handled before the NACK, because it sets the limit the NACK is checked
      // against.
      link.feedback();
    }
    ASSERT_TRUE(link.sender->send(frame_of(3000, 1)).ok());
    link.advance(c.nack_after);
    ASSERT_TRUE(link.device->send_nack(0, {{1, 2}}).ok());
    // 3000 bytes make three fragments and the NACK names the last two, so an accepted one resends
    // both and an old one nothing.
    EXPECT_EQ(link.one_feedback(), (Feedback{Feedback::Resent{0, c.too_old ? 0u : 2u}})) << c.shows;
    EXPECT_EQ(link.sender->stats().nacks_too_old, c.too_old ? 1u : 0u) << c.shows;
  }
}

// The spacing is half the round trip, held between 5 and 250 ms, or 10 ms while no round trip is
// known. For 100 ms it is 50 ms, and a gap of exactly 50 passes. 2 ms would give 1 ms and is
// raised to 5; 900 ms would give 450 ms and is cut to 250.
TEST(VideoSender, ResendsOfOneFragmentAreSpacedOut) {
  struct Case {
    const char* shows;
    std::optional<std::uint32_t> report_rtt_us;
    std::chrono::microseconds gap;
    bool suppressed;
  };
  const Case kCases[] = {
      {"3 ms apart without a round trip (spacing 10 ms)", std::nullopt, 3ms, true},
      {"10 ms apart without a round trip", std::nullopt, 10ms, false},
      {"half of a 100 ms round trip", 100'000, 49ms, true},
      {"half of a 100 ms round trip, passed", 100'000, 50ms, false},
      {"spacing at least 5 ms", 2'000, 4ms, true},
      {"spacing at most 250 ms", 900'000, 250ms, false},
  };
  for (const Case& c : kCases) {
    Link link;
    if (c.report_rtt_us) {
      ASSERT_TRUE(link.device->send_report(link.device->next_report(100'000, *c.report_rtt_us)).ok());
      link.feedback();
    }
    ASSERT_TRUE(link.sender->send(frame_of(3000, 1)).ok());
    ASSERT_TRUE(link.device->send_nack(0, {{0, 1}}).ok());
    EXPECT_EQ(link.one_feedback(), (Feedback{Feedback::Resent{0, 1}})) << c.shows;
    link.advance(c.gap);
    // Fragment 0 again with fragment 1, which was never resent.
    ASSERT_TRUE(link.device->send_nack(0, {{0, 2}}).ok());
    // Spacing is kept per fragment: while fragment 0 is held back, fragment 1 still goes out,
    // which makes the answer 1 instead of 2.
    EXPECT_EQ(link.one_feedback(), (Feedback{Feedback::Resent{0, c.suppressed ? 1u : 2u}})) << c.shows;
    EXPECT_EQ(link.sender->stats().resends_suppressed, c.suppressed ? 1u : 0u) << c.shows;
  }
}

TEST(VideoSender, AnswersAtMostMaxResendPassesPerFrame) {
  Link link;
  ASSERT_TRUE(link.sender->send(frame_of(3000, 1)).ok());
  for (std::uint32_t pass = 1; pass <= 5; ++pass) {
    // Steps of 20 ms exceed the 10 ms spacing, and the fifth pass at 100 ms is inside the 200 ms
    // age limit. Only the pass limit can therefore refuse it.
    link.advance(20ms);
    ASSERT_TRUE(link.device->send_nack(0, {{0, 1}}).ok());
    EXPECT_EQ(link.one_feedback(), (Feedback{Feedback::Resent{0, pass <= 4 ? 1u : 0u}})) << "pass " << pass;
  }
  EXPECT_EQ(link.sender->stats().fragments_resent, 4u);
}

TEST(VideoSender, ResendsAreLimitedByTheBudget) {
  Link link;
  // 60 full fragments cost 1176 bytes each; the budget starts at 50,000.
  ASSERT_TRUE(link.sender->send(frame_of(60 * 1154, 1)).ok());
  link.to_device->take_all();
  ASSERT_TRUE(link.device->send_nack(0, {{0, 60}}).ok());
  // 50,000 bytes pay for 42 whole fragments (49,392 bytes) and leave 608. The other 18 are dropped
  // from this answer, not queued: the device has to ask again.
  EXPECT_EQ(link.one_feedback(), (Feedback{Feedback::Resent{0, 42}}));
  EXPECT_EQ(link.sender->stats().resends_over_budget, 18u);
  EXPECT_EQ(link.to_device->size(), 42u);

  // 10 ms at 25 percent of 8000 kbit/s refill 2500 bytes: 608 + 2500 pays for two.
  link.advance(10ms);
  // Names fragments 42 to 59, which were refused above and never resent, so the resend spacing
  // plays no part.
  ASSERT_TRUE(link.device->send_nack(0, {{42, 18}}).ok());
  // The 3108 bytes pay for two fragments (2352), while a third would bring the cost to 3528. The
  // 16 refused now join the earlier 18, which makes 34.
  EXPECT_EQ(link.one_feedback(), (Feedback{Feedback::Resent{0, 2}}));
  const SenderStats stats = link.sender->stats();
  EXPECT_EQ(stats.resends_over_budget, 34u);
  EXPECT_EQ(stats.fragments_resent, 44u);
}

TEST(VideoSender, NackRangesAreClippedToTheFrame) {
  Link link;
  ASSERT_TRUE(link.sender->send(frame_of(3 * 1154 + 10, 1)).ok());  // 4 fragments
  link.to_device->take_all();
  // Each range is a first index and a count. In a frame with fragments 0 to 3, {2, 100} shrinks to
  // 2 and 3, {3, 1} repeats one already resent, and {9, 4} lies past the end.
  ASSERT_TRUE(link.device->send_nack(0, {{2, 100}, {3, 1}, {9, 4}}).ok());
  EXPECT_EQ(link.one_feedback(), (Feedback{Feedback::Resent{0, 2}}));
  std::vector<std::uint16_t> indices;
  for (const auto& d : link.to_device->take_all()) {
    indices.push_back(std::get<protocol::video::Fragment>(protocol::video::decode_datagram(d)->body).fragment_index);
  }
  EXPECT_EQ(indices, (std::vector<std::uint16_t>{2, 3}));
}

TEST(VideoSender, StaleKeyframeRequestCrossedTheKeyframe) {
  struct Case {
    const char* shows;
    std::chrono::microseconds after;
    bool stale;
  };
  // 100,000 bytes at 8000 kbit/s take 100 ms: the limit is 50 + 100 + 100 ms.
  const Case kCases[] = {
      {"20 ms after the keyframe", 20ms, true},
      {"just inside the limit", 249ms, true},
      {"at the limit", 250ms, false},
  };
  for (const Case& c : kCases) {
    Link link;
    ASSERT_TRUE(link.sender->send(frame_of(100'000, 1, true)).ok());
    link.advance(c.after);
    ASSERT_TRUE(link.device->send_keyframe_request().ok());
    // A stale request is still returned as KeyframeRequested and counted in keyframe_requests;
    // only the separate counters tell the cases apart.
    EXPECT_TRUE(link.one_feedback().is<Feedback::KeyframeRequested>());
    const SenderStats stats = link.sender->stats();
    EXPECT_EQ(stats.keyframe_requests, 1u);
    EXPECT_EQ(stats.keyframe_requests_stale, c.stale ? 1u : 0u) << c.shows;
    // A request that was not stale comes before 0.5 s since the keyframe: deferred.
    EXPECT_EQ(stats.keyframe_requests_deferred, c.stale ? 0u : 1u) << c.shows;
    // Even the deferred request yields nothing yet, as it is not due until 500 ms after the
    // keyframe.
    EXPECT_FALSE(link.sender->take_keyframe_request()) << c.shows;
  }
}

TEST(VideoSender, DeferredKeyframeIsGrantedOnceItIsDue) {
  Link link;
  ASSERT_TRUE(link.device->send_keyframe_request().ok());
  link.feedback();
  EXPECT_TRUE(link.sender->take_keyframe_request());  // granted at once: none before
  // Taking the request clears it, so one request leads to one keyframe.
  EXPECT_FALSE(link.sender->take_keyframe_request());

  link.advance(200ms);
  ASSERT_TRUE(link.device->send_keyframe_request().ok());
  link.feedback();
  EXPECT_EQ(link.sender->stats().keyframe_requests_deferred, 1u);
  // No keyframe was sent, so the half second runs from the grant at 0 ms: 200 + 299 = 499 ms is
  // too early and 500 ms is due.
  link.advance(299ms);
  EXPECT_FALSE(link.sender->take_keyframe_request());
  link.advance(1ms);
  EXPECT_TRUE(link.sender->take_keyframe_request());
  EXPECT_FALSE(link.sender->take_keyframe_request());
}

TEST(VideoSender, SendingAKeyframeAnswersThePendingRequest) {
  Link link;
  ASSERT_TRUE(link.sender->send(frame_of(1000, 1, true)).ok());
  // For 1000 bytes the stale limit is only 50 + 1 + 100 = 151 ms, so a request at 300 ms is
  // accepted and waits until 500 ms.
  link.advance(300ms);
  ASSERT_TRUE(link.device->send_keyframe_request().ok());  // not stale, deferred
  link.feedback();
  ASSERT_TRUE(link.sender->send(frame_of(1000, 2, true)).ok());  // the encoder made one anyway
  // At 1300 ms the request would long be due, so a refusal here shows that the second keyframe
  // cleared it.
  link.advance(1s);
  EXPECT_FALSE(link.sender->take_keyframe_request());
}

TEST(VideoSender, AnswersClockProbesWithBothHostTimes) {
  Link link;
  link.advance(1234us);
  ASSERT_TRUE(link.device->send_probe(7, 0xfeed'beef'0000'0001).ok());
  EXPECT_TRUE(link.one_feedback().is<Feedback::ProbeAnswered>());
  link.drain();
  ASSERT_EQ(link.device->echoes().size(), 1u);
  const auto& echo = link.device->echoes()[0];
  EXPECT_EQ(echo.probe_id, 7u);
  // The device's time is echoed unchanged; the large value checks that all 64 bits survive.
  EXPECT_EQ(echo.device_time, 0xfeed'beef'0000'0001u);
  EXPECT_EQ(echo.host_received_us, kStartUs + 1234);
  // Equal to the receive time because the manual clock stands still while the probe is handled.
  EXPECT_EQ(echo.host_sent_us, kStartUs + 1234);
  EXPECT_EQ(link.sender->last_heard_us(), kStartUs + 1234);
  // Handling a valid datagram from the device confirms the peer to the channel, which stray
  // datagrams must not do.
  EXPECT_EQ(link.confirmations->load(), 1);
}

// Newer means ahead by 1 to 2^31 - 2 in wrapping 32-bit arithmetic, so going from 0xffffffff to 0
// is one ahead. A refused report does not move the reference: the last three steps are all
// measured from sequence 0.
TEST(VideoSender, TakesOnlyNewerReceiverReports) {
  struct Step {
    const char* shows;
    std::uint32_t sequence;
    bool applied;
  };
  const Step kSteps[] = {
      {"the first is always taken", 0xffff'fffe, true},
      {"one ahead", 0xffff'ffff, true},
      {"wrapped past 2^32", 0, true},
      {"the same again", 0, false},
      {"behind", 0xffff'fff0, false},
      {"2^31 - 1 ahead is not newer", 0x7fff'ffff, false},
      {"2^31 - 2 ahead is", 0x7fff'fffe, true},
  };
  // One link serves all steps, because each verdict depends on the last report applied.
  Link link;
  std::uint64_t reports_ignored = 0;
  for (const Step& s : kSteps) {
    auto report = link.device->next_report(100'000);
    report.sequence = s.sequence;
    ASSERT_TRUE(link.device->send_report(report).ok());
    const Feedback f = link.one_feedback();
    EXPECT_EQ(f.is<Feedback::ReportApplied>(), s.applied) << s.shows;
    if (!s.applied) ++reports_ignored;
    EXPECT_EQ(link.sender->stats().reports_ignored, reports_ignored) << s.shows;
  }
  EXPECT_EQ(link.sender->stats().rate.reports, 4u);
}

TEST(VideoSender, ReportsSteerTheRateAndThePipelineReadsIt) {
  Link link;
  EXPECT_EQ(link.sender->target_kbps(), 8000u);
  link.advance(1s);
  auto report = link.device->next_report(1'000'000);
  report.bytes_received = 20000 * 125;  // 20 Mbit/s arrived
  ASSERT_TRUE(link.device->send_report(report).ok());
  // 2,500,000 bytes in one second is well above the 8000 kbit/s target, and this report raises the
  // target by 8 percent to 8640.
  EXPECT_EQ(link.one_feedback(), (Feedback{Feedback::ReportApplied{8640, 1}}));
  EXPECT_EQ(link.sender->target_kbps(), 8640u);
  EXPECT_EQ(link.sender->frame_rate_divisor(), 1u);
  // The timeline counts milliseconds from the sender's start; the clock itself would read 11,000.
  EXPECT_EQ(link.sender->rate_timeline().back(), (congestion::RatePoint{1000, 8640, 1}));
  EXPECT_EQ(link.sender->last_heard_us(), kStartUs + 1'000'000);
}

TEST(VideoSender, AutomaticParityFollowsReportedLoss) {
  Link link(SenderConfig{});  // FEC auto
  ASSERT_TRUE(link.sender->send(frame_of(20 * 1154, 1)).ok());
  // Automatic mode adds no parity before any loss is reported.
  EXPECT_EQ(link.sender->stats().parity_datagrams, 0u);

  auto report = link.device->next_report(100'000);
  report.fragments_expected = 100;
  report.fragments_lost = 3;  // random loss, no congestion: groups of 8
  ASSERT_TRUE(link.device->send_report(report).ok());
  link.feedback();
  ASSERT_TRUE(link.sender->send(frame_of(20 * 1154, 2)).ok());
  EXPECT_EQ(link.sender->stats().parity_datagrams, 3u);  // (0, 8) (8, 8) (16, 4)

  // No report arrives during these five seconds and the old loss stops counting, so the third
  // frame adds no parity and both totals stay as they were.
  link.advance(5s);
  ASSERT_TRUE(link.sender->send(frame_of(20 * 1154, 3)).ok());
  EXPECT_EQ(link.sender->stats().parity_datagrams, 3u);
  EXPECT_EQ(link.sender->stats().frames_with_parity, 1u);
}

TEST(VideoSender, LossThatCongestionExplainsGetsNoParity) {
  struct Case {
    const char* shows;
    std::uint32_t second_delay_min_us;  // the first report sets the baseline at 20 ms
    bool parity;
  };
  const Case kCases[] = {
      {"no queuing: random loss, parity", 20'000, true},
      {"9.999 ms of queuing still counts as random", 29'999, true},
      {"10 ms of queuing: congestion, no parity", 30'000, false},
  };
  for (const Case& c : kCases) {
    Link link(SenderConfig{});
    auto first = link.device->next_report(100'000);
    first.delay_samples = 3;
    first.delay_min_us = first.delay_max_us = 20'000;
    ASSERT_TRUE(link.device->send_report(first).ok());
    auto second = link.device->next_report(100'000);
    second.delay_samples = 3;
    second.delay_min_us = second.delay_max_us = c.second_delay_min_us;
    second.fragments_expected = 100;
    second.fragments_lost = 3;
    ASSERT_TRUE(link.device->send_report(second).ok());
    // Handles both reports in the order sent. The order matters, because queuing is the rise of
    // the second minimum above the first: 29,999 - 20,000 = 9999 us is still below the 10 ms
    // limit.
    link.feedback();
    ASSERT_TRUE(link.sender->send(frame_of(20 * 1154, 1)).ok());
    EXPECT_EQ(link.sender->stats().frames_with_parity, c.parity ? 1u : 0u) << c.shows;
  }
}

TEST(VideoSender, DisplayReportsKeepTheNewest) {
  Link link;
  EXPECT_EQ(link.sender->display_report(), std::nullopt);
  struct Step {
    std::uint32_t sequence;
    bool stored;
  };
  // The repeated 5 and the older 4 must both leave the first 5 in place.
  const Step kSteps[] = {{5, true}, {5, false}, {4, false}, {6, true}};
  for (const Step& s : kSteps) {
    ASSERT_TRUE(link.device->send_display_report({s.sequence, 100 + s.sequence, s.sequence}).ok());
    EXPECT_EQ(link.one_feedback().is<Feedback::DisplayReported>(), s.stored) << s.sequence;
  }
  EXPECT_EQ(link.sender->display_report(), (protocol::video::DisplayReport{6, 106, 6}));
  const SenderStats stats = link.sender->stats();
  EXPECT_EQ(stats.display_reports, 2u);
  // Refused display reports share this counter with refused receiver reports.
  EXPECT_EQ(stats.reports_ignored, 2u);
}

TEST(VideoSender, StrayDatagramsAreOnlyCounted) {
  struct Case {
    const char* shows;
    std::function<void(Link&)> send;
  };
  const std::vector<Case> kCases = {
      {"another session's keyframe request",
       [](Link& l) {
         ASSERT_TRUE(l.device->send_datagram({kSession + 1, protocol::video::KeyframeRequest{}}).ok());
       }},
      {"a host-to-device kind",
       [](Link& l) {
         ASSERT_TRUE(l.device->send_datagram({kSession, protocol::video::Pointer{}}).ok());
       }},
      {"bytes that do not decode",
       [](Link& l) {
         const base::Bytes junk = {0x0a, 1, 2, 3, 4};
         // Raw bytes cannot go through send_datagram, so the channel is taken out of the device.
         // That uses the device up, and nothing in this case touches it afterwards.
         ASSERT_TRUE(std::move(*l.device).into_channel()->send(junk).ok());
       }},
  };
  for (const Case& c : kCases) {
    Link fresh;
    c.send(fresh);
    EXPECT_TRUE(fresh.one_feedback().is<Feedback::Ignored>()) << c.shows;
    EXPECT_EQ(fresh.sender->stats().ignored, 1u) << c.shows;
    EXPECT_EQ(fresh.confirmations->load(), 0) << c.shows;
    // Hearing from the device means an accepted datagram; stray ones must leave this empty.
    EXPECT_EQ(fresh.sender->last_heard_us(), std::nullopt) << c.shows;
  }
}

TEST(VideoSender, PollReportsTimeoutAsNothing) {
  Link link;
  auto got = link.sender->poll_feedback(1ms);
  // A timeout is an ok result without a value, which sets it apart from a channel error.
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
}

TEST(VideoSender, SendsPointerPositions) {
  Link link;
  const protocol::pointer::PointerPosition p{.sequence = 9, .time_us = 55, .visible = true, .shape_id = 2, .x = 100, .y = 200};
  ASSERT_TRUE(link.sender->send_pointer(p).ok());
  link.drain();
  ASSERT_EQ(link.device->pointers().size(), 1u);
  EXPECT_EQ(link.device->pointers()[0], p);
  EXPECT_EQ(link.sender->stats().pointer_datagrams, 1u);
}

// Fails the nth send (from 0) and every one after it.
class FailingChannel final : public datagram::DatagramChannel {
 public:
  // Takes ownership of the wrapped channel. With fail_from = 2, sends 0 and 1 pass and the third
  // attempt fails; receiving is never affected.
  FailingChannel(std::unique_ptr<datagram::DatagramChannel> inner, int fail_from)
      : inner_(std::move(inner)), fail_from_(fail_from) {}
  base::Result<void, TransportError> send(base::ByteSpan d) override {
    // Failed attempts raise the count too, so the channel never recovers.
    if (sends_++ >= fail_from_) return base::Err{TransportError::closed()};
    return inner_->send(d);
  }
  base::Result<std::optional<std::size_t>, TransportError> recv(base::MutableByteSpan b,
                                                                std::chrono::microseconds t) override {
    return inner_->recv(b, t);
  }

 private:
  std::unique_ptr<datagram::DatagramChannel> inner_;
  int fail_from_;
  int sends_ = 0;
};

TEST(VideoSender, ChannelErrorStopsTheFrameButCountsWhatWentOut) {
  ManualClock time(kStartUs);
  auto [host, device] = MemoryDatagram::pair();
  SenderConfig config;
  // Groups of two would give this frame parity, so a parity count of zero below shows that sending
  // stopped at the error.
  config.fec = *fec::FecMode::fixed(2);
  VideoSender sender(std::make_unique<FailingChannel>(std::move(host), 2), kSession, time.clock(), config);
  auto sent = sender.send(frame_of(5 * 1154, 1));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), TransportError::closed());
  SenderStats stats = sender.stats();
  // frames and payload_bytes count the whole frame, 5770 bytes, although it broke off. fragments
  // counts only the two datagrams the channel accepted.
  EXPECT_EQ(stats.frames, 1u);
  EXPECT_EQ(stats.fragments, 2u);
  EXPECT_EQ(stats.payload_bytes, 5u * 1154);
  EXPECT_EQ(stats.parity_datagrams, 0u);
  EXPECT_EQ(device->inbox()->size(), 2u);
}

TEST(VideoSender, IntoChannelGivesTheChannelBack) {
  Link link;
  ASSERT_TRUE(link.sender->send(frame_of(10, 1)).ok());
  std::unique_ptr<datagram::DatagramChannel> channel = std::move(*link.sender).into_channel();
  // The sender is destroyed before the channel is used again, which shows that the channel no
  // longer depends on it.
  link.sender.reset();
  ASSERT_TRUE(channel);
  const base::Bytes raw = {1, 2, 3};
  ASSERT_TRUE(channel->send(raw).ok());
  EXPECT_EQ(link.to_device->size(), 2u);  // the fragment, then what the new owner sent
}

TEST(SenderStatsJson, KeysInReportOrder) {
  Link link;
  const auto j = to_json(link.sender->stats());
  std::vector<std::string> keys;
  // This needs a JSON object that keeps insertion order; one sorted by key would put
  // display_reports first.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  const std::vector<std::string> expected = {
      "frames",          "fragments",         "payload_bytes",        "fragments_resent",
      "nacks",           "nacks_too_old",     "resends_over_budget",  "resends_suppressed",
      "keyframe_requests", "keyframe_requests_stale", "keyframe_requests_deferred", "reports_ignored",
      "display_reports", "ignored",           "parity_datagrams",     "parity_bytes",
      "frames_with_parity", "pointer_datagrams", "rate"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(j["rate"].begin().key(), "start_kbps");
}

// The whole path a device sees: sealed datagrams, chosen fragments lost on
// the way. Single losses per group come back from parity, the rest by NACK.
TEST(VideoSender, LossyLinkDeliversEveryFrameByteIdentical) {
  ManualClock time(kStartUs);
  auto [host_memory, device_memory] = MemoryDatagram::pair();
  auto [host_sealed, device_sealed] = testing::sealed_pair(std::move(host_memory), std::move(device_memory));
  // The pointer and the counters must be fetched now, because the channel is about to be moved
  // away. The counters are read again at the very end.
  auto* host_seal = dynamic_cast<secure::sealed_datagram::SealedDatagram*>(host_sealed.get());
  ASSERT_NE(host_seal, nullptr);
  const auto seal_counters = host_seal->counters();

  // (frame, fragment) lost on first sending; a fragment index of 0xffff
  // marks the parity datagram of the group starting at `group_first`.
  struct Loss {
    std::uint32_t frame;
    std::uint16_t fragment;
    std::uint16_t group_first = 0;
    auto operator<=>(const Loss&) const = default;
  };
  // Cannot clash with a real index, since a frame has at most 4096 fragments.
  constexpr std::uint16_t kParity = 0xffff;
  // One parity datagram restores one missing fragment of its group of four. Fragments 4 and 5 of
  // frame 1 share a group and must be asked for, while 33 is rebuilt. The plan holds eleven
  // losses: ten fragments and one parity datagram.
  std::set<Loss> lose = {
      {0, 2},                                      // alone in group 0..3: parity
      {1, 4}, {1, 5},                              // two in group 4..7: NACK
      {1, 33},                                     // alone in the short group 32..34: parity
      {2, 0}, {2, 1}, {2, 2}, {2, 3},              // a whole group: NACK
      {2, 100},                                    // alone: parity
      {4, 1}, {4, kParity, 0},                     // its group's parity lost too: NACK
  };
  const std::size_t planned_losses = lose.size();
  std::mutex lose_mutex;
  // This hop sits in front of the sealing, so it sees plain datagrams that it can match against
  // the plan.
  auto lossy = std::make_unique<testing::LossyDatagram>(std::move(host_sealed), [&](const Datagram& d) {
    std::optional<Loss> key;
    if (const auto* f = std::get_if<protocol::video::Fragment>(&d.body)) key = Loss{f->frame_id, f->fragment_index, 0};
    if (const auto* p = std::get_if<protocol::video::Parity>(&d.body)) key = Loss{p->frame_id, kParity, p->group_first};
    std::lock_guard lock(lose_mutex);
    // Datagrams of other kinds, such as the clock echo, give no key and pass.
    return key && lose.erase(*key) == 1;  // each only once: resends get through
  });
  auto* lossy_channel = lossy.get();

  SenderConfig config;
  config.fec = *fec::FecMode::fixed(4);
  VideoSender sender(std::move(lossy), kSession, time.clock(), config);
  VideoReceiver device(std::move(device_sealed), kSession);

  // 9, 35, 174, 1 and 8 fragments.
  const std::vector<std::size_t> lengths = {10'000, 40'000, 200'000, 1, 8 * 1154};
  std::vector<EncodedFrame> frames;
  for (std::uint32_t i = 0; i < lengths.size(); ++i) frames.push_back(frame_of(lengths[i], i, i == 0, 1000 * i));
  // The device opens its channel's peer with a first datagram, as over UDP.
  ASSERT_TRUE(device.send_probe(1, 1).ok());
  // Handling the probe also sends one echo, which the count of sealed datagrams at the end
  // includes.
  ASSERT_TRUE(sender.poll_feedback(0us).ok());
  for (const auto& f : frames) ASSERT_TRUE(sender.send(f).ok());
  ASSERT_TRUE(device.drain(0us).ok());
  // The three are (0, 2), (1, 33) and (2, 100). Frames 1 and 2 stay incomplete, because they also
  // lost fragments that parity cannot restore.
  EXPECT_EQ(device.counts().recovered, 3u);
  EXPECT_EQ(device.frames().size(), 2u);  // frames 0 and 3

  auto named = device.nack_missing();
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(*named, (std::vector<std::uint32_t>{1, 2, 4}));
  time.advance(5ms);
  std::uint32_t resent = 0;
  // One NACK per incomplete frame: two fragments for frame 1, four for frame 2 and one for frame
  // 4. The lost parity datagram is not sent again.
  for (int i = 0; i < 3; ++i) {
    auto f = sender.poll_feedback(0us);
    ASSERT_TRUE(f.ok() && f->has_value());
    resent += std::get<Feedback::Resent>((*f)->value).fragments;
  }
  EXPECT_EQ(resent, 7u);
  ASSERT_TRUE(device.drain(0us).ok());

  ASSERT_EQ(device.frames().size(), frames.size());
  EXPECT_TRUE(device.missing().empty());
  // Frames 0 and 3 were complete before the others, so a position in frames() need not equal the
  // frame id.
  std::map<std::uint32_t, const testing::ReceivedFrame*> by_id;
  for (const auto& f : device.frames()) by_id[f.frame_id] = &f;
  for (std::uint32_t i = 0; i < frames.size(); ++i) {
    ASSERT_TRUE(by_id.count(i)) << i;
    EXPECT_EQ(by_id[i]->data, frames[i].data) << "frame " << i;
    EXPECT_EQ(by_id[i]->keyframe, frames[i].keyframe);
    EXPECT_EQ(by_id[i]->capture_us, frames[i].capture_us);
  }

  EXPECT_TRUE(lose.empty());
  EXPECT_EQ(lossy_channel->dropped(), planned_losses);
  const SenderStats stats = sender.stats();
  EXPECT_EQ(stats.frames, 5u);
  // Includes the dropped fragments, because the lossy hop reports their sending as successful.
  EXPECT_EQ(stats.fragments, 9u + 35 + 174 + 1 + 8);
  EXPECT_EQ(stats.payload_bytes, 10'000u + 40'000 + 200'000 + 1 + 8 * 1154);
  // A group of a single fragment gets no parity: 9 fragments form groups of 4, 4 and 1 but yield
  // two parity datagrams, and the one-fragment frame yields none. 35 ends in a group of three and
  // 174 in a group of two, and those do get one.
  EXPECT_EQ(stats.parity_datagrams, 2u + 9 + 44 + 0 + 2);
  // Each group with parity holds at least one full fragment, so each parity datagram carries 1154
  // bytes.
  EXPECT_EQ(stats.parity_bytes, stats.parity_datagrams * 1154);
  EXPECT_EQ(stats.frames_with_parity, 4u);
  EXPECT_EQ(stats.nacks, 3u);
  EXPECT_EQ(stats.fragments_resent, 7u);
  EXPECT_EQ(stats.resends_over_budget + stats.resends_suppressed + stats.nacks_too_old, 0u);
  // Everything that left the sender was sealed: what the lossy hop dropped never got there.
  EXPECT_EQ(seal_counters->snapshot().sealed,
            stats.fragments + stats.parity_datagrams + stats.fragments_resent + 1 /* echo */ - planned_losses);
}

// The session's threads at once: frames from one, feedback with resends on
// another, the device on a third, with real time.
TEST(VideoSender, ConcurrentSendingAndFeedback) {
  auto [host, device_end] = MemoryDatagram::pair();
  // Atomic because the drop rule runs on the pipeline thread for frames and on the feedback thread
  // for resends.
  std::atomic<std::uint64_t> datagrams{0};
  auto lossy = std::make_unique<testing::LossyDatagram>(std::move(host), [&](const Datagram& d) {
    // Every 37th first sending of a fragment is lost.
    const auto* f = std::get_if<protocol::video::Fragment>(&d.body);
    // The counter advances for each fragment with a nonzero index, resends included, so a resend
    // can be lost and asked for again. Fragment 0 always passes, so the device learns of each
    // frame.
    return f && f->fragment_index != 0 && datagrams.fetch_add(1) % 37 == 36;
  });
  SenderConfig config = without_parity();
  VideoSender sender(std::move(lossy), kSession, clock::MonotonicClock(), config);
  VideoReceiver device(std::move(device_end), kSession);
  // A long frame timeout keeps the NACK age limit out of the way of a slow machine.
  ASSERT_TRUE(device.send_report(device.next_report(100'000, 0, 10'000)).ok());

  constexpr std::uint32_t kFrames = 60;
  std::atomic<bool> stop{false};
  std::thread feedback([&] {
    // The flag is looked at between polls of at most 5 ms, so the thread ends soon after it is
    // set.
    while (!stop.load()) {
      if (!sender.poll_feedback(5ms).ok()) return;
    }
  });
  std::thread pipeline([&] {
    for (std::uint32_t i = 0; i < kFrames; ++i) ASSERT_TRUE(sender.send(frame_of(8000 + 50 * i, i)).ok());
  });
  // Turns a stall into a failed frame count below instead of an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool pipeline_done = false;
  auto next_nack = std::chrono::steady_clock::now();
  while (device.frames().size() < kFrames && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(device.poll(2ms).ok());
    // Seeing the last id means the pipeline is in its final send. The join waits for the rest of
    // that frame; from then on a NACK may name it as well.
    if (!pipeline_done && device.newest_frame() == kFrames - 1) {
      pipeline.join();
      pipeline_done = true;
    }
    if (std::chrono::steady_clock::now() >= next_nack) {
      // As a device does: now and then, for the gaps a later frame has passed.
      ASSERT_TRUE(device.nack_missing(pipeline_done ? std::nullopt : device.newest_frame()).ok());
      // Rounds 20 ms apart exceed the resend spacing and use up a frame's few resend passes
      // slowly.
      next_nack = std::chrono::steady_clock::now() + 20ms;
    }
  }
  if (!pipeline_done) pipeline.join();
  // Must come before the join, or the feedback thread would stay in its loop.
  stop.store(true);
  feedback.join();

  ASSERT_EQ(device.frames().size(), kFrames);
  // Frames may complete in any order, so the expected bytes are rebuilt from the frame id, which
  // gives both length and seed.
  for (const auto& f : device.frames()) EXPECT_EQ(f.data, frame_of(8000 + 50 * f.frame_id, f.frame_id).data);
  // At least 360 fragments have a nonzero index, so nine or more are dropped, and without parity
  // only resends can fill the gaps.
  EXPECT_GT(sender.stats().fragments_resent, 0u);
}

}  // namespace
}  // namespace transport::sender
