/*
 * Checks the pointer path from single images up to the whole loop. The early tests take image
 * building, shrinking, chunking and the shape cache one by one; the later ones drive PointerFeed
 * and run_pointer with made-up times, so nothing sleeps and results do not depend on the real
 * clock. Expected ids, sequence numbers and counts follow from the exact order of calls, so adding
 * a call in the middle of a test shifts the values after it.
 */
#include "host_core/pointer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <deque>

namespace host_core::pointer {
namespace {

// Fills all four channels, alpha included, with the same value, so different values give shapes
// that differ in their bytes. Both sides must be non-zero, as the result is unwrapped unchecked.
SharedImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t value = 200) {
  return PointerImage::from_rgba(w, h, 0, 0, base::Bytes(std::size_t{w} * h * 4, value)).value();
}

TEST(PointerImage, FromRgbaChecksSizeAndHoldsHotSpot) {
  auto bad = PointerImage::from_rgba(10, 10, 0, 0, base::Bytes(399));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "a 10 x 10 pointer needs 400 bytes, not 399");
  // Zero width needs 0 bytes and gets 0, so only the explicit check on the sides can refuse it.
  EXPECT_FALSE(PointerImage::from_rgba(0, 10, 0, 0, {}).ok());

  auto held = PointerImage::from_rgba(10, 10, 50, 3, base::Bytes(400)).value();
  EXPECT_EQ(held->hot_x, 9u);
  EXPECT_EQ(held->hot_y, 3u);
}

TEST(PointerImage, FitHalvesImageAndDesktop) {
  struct Case {
    std::uint32_t w, h, want_w, want_h, want_dw, want_dh;
  };
  // 600 x 100 goes to 300 x 50 and then 150 x 25, since one side over 256 is enough to halve both,
  // and 1920 x 1080 follows to 480 x 270. The last case sits exactly on the limit and must not be
  // halved.
  const Case cases[] = {
      {512, 512, 256, 256, 960, 540},  // halved once
      {600, 100, 150, 25, 480, 270},   // halved twice
      {256, 256, 256, 256, 1920, 1080},
  };
  for (const auto& c : cases) {
    auto image = solid(c.w, c.h);
    auto fitted = PointerImage::fit(image, 1920, 1080);
    EXPECT_EQ(fitted.image->width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(fitted.image->height, c.want_h) << c.w << "x" << c.h;
    EXPECT_EQ(fitted.desktop_width, c.want_dw) << c.w << "x" << c.h;
    EXPECT_EQ(fitted.desktop_height, c.want_dh) << c.w << "x" << c.h;
    if (c.w <= 256 && c.h <= 256) {
      EXPECT_EQ(fitted.image, image) << "an image that fits is the same object";
    }
  }
}

TEST(PointerImage, FitWeightsColoursByAlpha) {
  // Two opaque white pixels at the top left, all else transparent. 258 is just over the limit, so
  // there is one halving, to 129 x 1. The first block has alpha 2 x 255 = 510, giving (510 + 2) /
  // 4 = 128, and its colour stays 255 because the two transparent pixels carry no weight; a plain
  // average would give 127.
  base::Bytes rgba(258 * 2 * 4, 0);
  for (std::uint32_t x = 0; x < 2; ++x) {
    std::uint8_t* p = &rgba[x * 4];
    p[0] = p[1] = p[2] = p[3] = 255;
  }
  auto fitted = PointerImage::fit(PointerImage::from_rgba(258, 2, 0, 0, rgba).value(), 100, 100);
  ASSERT_EQ(fitted.image->width, 129u);
  ASSERT_EQ(fitted.image->height, 1u);
  const std::uint8_t* p = fitted.image->rgba.data();
  EXPECT_EQ((std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]}), (std::array<std::uint8_t, 4>{255, 255, 255, 128}));
  const std::uint8_t* q = fitted.image->rgba.data() + 4;
  EXPECT_EQ((std::array<std::uint8_t, 4>{q[0], q[1], q[2], q[3]}), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
}

TEST(ShapeChunks, CutAt4032Bytes) {
  // 32 x 32 x 4 = 4096 bytes, which is one full chunk of 4032 and a rest of 64.
  auto image = solid(32, 32);
  auto chunks = shape_chunks(7, *image, 1920, 9000);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].bytes.size(), 4032u);
  EXPECT_EQ(chunks[0].offset, 0u);
  EXPECT_EQ(chunks[1].bytes.size(), 64u);
  EXPECT_EQ(chunks[1].offset, 4032u);
  EXPECT_EQ(chunks[1].shape_id, 7);
  EXPECT_EQ(chunks[1].desktop_height, 8192) << "held to 1..8192";
  for (const auto& c : chunks) EXPECT_TRUE(c.validate().ok());
}

TEST(ShapeCache, EvictsTheOldestOf32) {
  ShapeCache cache;
  std::vector<SharedImage> shapes;
  // The 33rd shape, with id 32, pushes out the one with id 0.
  for (int i = 0; i < 33; ++i) {
    shapes.push_back(solid(4, 4, static_cast<std::uint8_t>(i)));
    auto id = cache.id_for(shapes.back(), 100, 100);
    EXPECT_TRUE(id.is_new);
    EXPECT_EQ(id.id, i);
  }
  // Adding this shape again in turn evicts id 1, so shapes[2] is the oldest one still held and the
  // next lookup finds it.
  auto first_again = cache.id_for(solid(4, 4, 0), 100, 100);  // equal, not the same object
  EXPECT_TRUE(first_again.is_new);
  EXPECT_EQ(first_again.id, 33);
  auto third = cache.id_for(shapes[2], 100, 100);
  EXPECT_FALSE(third.is_new);
  EXPECT_EQ(third.id, 2);
  EXPECT_TRUE(cache.id_for(shapes[2], 50, 100).is_new) << "another desktop size is another shape";
}

TEST(PointerFeed, PositionsMapAndHideOutside) {
  struct Case {
    std::int32_t x;
    bool visible;
    std::uint16_t wire_x;
  };
  // The last pixel inside, 1919, maps to 65501, the ceiling of 1919 x 65535 / 1920. The next one
  // and -1 lie outside.
  const Case cases[] = {{0, true, 0}, {1919, true, 65501}, {1920, false, 0}, {-1, false, 0}};
  auto image = solid(8, 8);
  for (const auto& c : cases) {
    // A fresh feed per case makes its sample the first, which is sent even when hidden.
    PointerFeed feed(1920, 1080);
    auto out = feed.on_sample({100, c.x, 10, image, true}, 0);
    ASSERT_TRUE(out.position) << c.x;
    EXPECT_EQ(out.position->visible, c.visible) << c.x;
    EXPECT_EQ(out.position->x, c.wire_x) << c.x;
  }
}

TEST(PointerFeed, SendsEachShapeOnceAndRepeatsEvery250ms) {
  PointerFeed feed(1920, 1080);
  auto image = solid(8, 8);
  auto first = feed.on_sample({100, 5, 5, image, true}, 1'000'000);
  EXPECT_EQ(first.chunks.size(), 1u);
  ASSERT_TRUE(first.position);
  EXPECT_EQ(first.position->sequence, 0u);

  auto still = feed.on_sample({150, 5, 5, image, true}, 1'100'000);
  EXPECT_TRUE(still.chunks.empty());
  EXPECT_FALSE(still.position) << "unchanged position is not resent";

  // The 250 ms run from the send at 1'000'000, not from the unchanged sample at 1'100'000. The
  // repeat at 1'250'000 restarts them, so 1'400'000 is too early and 1'500'000 is just due.
  EXPECT_FALSE(feed.repeat_due(1'249'999));
  auto repeat = feed.repeat_due(1'250'000);
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->sequence, 1u);
  EXPECT_EQ(repeat->time_us, 100u) << "a repeat keeps its time";
  EXPECT_FALSE(feed.repeat_due(1'400'000));
  auto again = feed.repeat_due(1'500'000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sequence, 2u);

  // In order: on device, 2 samples, 1 shape sent, 0 reused, 1 shape message, 3 positions of which
  // 2 repeats, 0 errors. Reused stays 0 because the same image object is caught before the cache
  // is asked.
  const PointerReport want{true, 2, 1, 0, 1, 3, 2, 0};
  EXPECT_EQ(feed.report(), want);
}

// Returns the queued samples one per poll, then none. It ignores the time-out and returns at once,
// so the loop runs without waiting.
class ScriptedSource final : public PointerSource {
 public:
  std::pair<std::uint32_t, std::uint32_t> desktop_size() const override { return {100, 100}; }
  std::optional<PointerSample> poll(std::chrono::microseconds) override {
    if (samples.empty()) return std::nullopt;
    auto s = samples.front();
    samples.pop_front();
    return s;
  }
  std::deque<PointerSample> samples;
};

TEST(RunPointer, SendsShapesAndPositionsAndCountsFailures) {
  ScriptedSource source;
  auto big = solid(40, 40);  // 6400 bytes: two chunks
  source.samples = {{1, 10, 10, big, true}, {2, 20, 20, big, true}};
  PointerFeed feed(source);
  std::uint64_t now = 0;
  int turns = 0;
  std::vector<protocol::control::ControlMessage> shapes;
  std::vector<protocol::pointer::PointerPosition> positions;
  PointerActions actions;
  actions.send_control = [&](const protocol::control::ControlMessage& m) {
    shapes.push_back(m);
    return shapes.size() != 2;  // the second chunk fails
  };
  actions.send_position = [&](const protocol::pointer::PointerPosition& p) {
    positions.push_back(p);
    return true;
  };
  // Lets four turns run: two with samples and two without.
  actions.should_stop = [&] { return turns++ >= 4; };
  // Each reading moves the time on by 100 ms, and a turn with a sample reads it twice. The second
  // position goes out at 300 ms; the empty turns read 500 ms, which is too early, and 600 ms,
  // which brings the repeat.
  actions.now_us = [&] { return now += 100'000; };
  const PointerReport report = run_pointer(source, feed, actions);
  EXPECT_EQ(shapes.size(), 2u);
  EXPECT_EQ(report.send_errors, 1u);
  EXPECT_EQ(report.shapes_sent, 1u);
  EXPECT_EQ(report.shape_messages, 2u);
  ASSERT_GE(positions.size(), 3u);  // two positions and at least one repeat
  EXPECT_GE(report.repeats, 1u);
  EXPECT_EQ(positions.back().x, positions[1].x);
}

}  // namespace
}  // namespace host_core::pointer
