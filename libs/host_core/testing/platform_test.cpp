/*
 * Checks the in-memory keychain, the pass-through encoder, the pattern capturer and the report
 * writer one at a time, without running a session. Pictures go in through submit and come out
 * through poll_output, captures are compared with their neighbours, and reports are read back from
 * disk and parsed. Each test builds its own objects, so no test depends on another having run.
 * Those that write files use folders under the temporary directory with the process id in the
 * name.
 */
#include "host_core/testing/platform.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "transport/secure/keys.hpp"

namespace host_core::testing {
namespace {

using std::chrono::microseconds;

TEST(MemoryKeychain, KeepsTheIdentityAcrossOpensAndCannotSetAside) {
  auto item = std::make_shared<KeychainItem>();
  auto first = open_host_security({"host", 1}, item, base::discard_log());
  ASSERT_TRUE(first.ok()) << first.error();
  // The item started empty, so keys present here were saved by the open itself.
  ASSERT_TRUE(item->stored().has_value());
  auto second = open_host_security({"host", 1}, item, base::discard_log());
  ASSERT_TRUE(second.ok()) << second.error();
  // Equal public keys show that the second open loaded the stored identity; a newly generated one
  // would differ.
  EXPECT_EQ((*first)->keyring()->identity().public_key(), (*second)->keyring()->identity().public_key());

  // Another handle over the same item, so the last check shows that the refused set_aside left the
  // keys in place.
  MemoryKeychain vault(item);
  auto aside = vault.set_aside();
  ASSERT_FALSE(aside.ok());
  EXPECT_EQ(aside.error(), "this store cannot keep unreadable keys aside");
  EXPECT_TRUE(item->stored().has_value());
}

TEST(MemoryKeychain, UnreadableKeysFailTheOpenAndStayStored) {
  auto item = std::make_shared<KeychainItem>();
  const base::Bytes junk = {1, 2, 3};
  item->store(junk);
  // Junk must fail the open rather than count as an empty store, which would lead to a new
  // identity.
  auto opened = open_host_security({"host", 1}, item, base::discard_log());
  EXPECT_FALSE(opened.ok());
  const auto kept = item->stored();
  ASSERT_TRUE(kept.has_value());
  // Compares the bytes, because an open that overwrote the junk with new keys would also leave the
  // item filled.
  EXPECT_EQ(base::Bytes(kept->begin(), kept->end()), junk);
}

// Callers pass 64 bytes, exactly 4 x 4 pixels at 4 bytes each. The single fill value makes a
// picture recognisable in the encoder's output.
Picture picture_of(std::size_t bytes, std::uint8_t fill) {
  return Picture{std::make_shared<const base::Bytes>(bytes, fill), 4, 4, 1};
}

TEST(PassThroughEncoder, FramesCarryTheirCaptureTimeAndKeyframesOnlyWhereForced) {
  PassThroughEncoder encoder(60'000, 1000);
  ASSERT_TRUE(encoder.submit(picture_of(64, 7), 111, /*force_keyframe=*/true).ok());
  ASSERT_TRUE(encoder.submit(picture_of(64, 9), 222, /*force_keyframe=*/false).ok());
  EXPECT_EQ(encoder.frames_in_flight(), 2u);

  auto key = encoder.poll_output(microseconds(0));
  ASSERT_TRUE(key.ok() && key->has_value());
  EXPECT_TRUE((*key)->keyframe);
  EXPECT_EQ((*key)->capture_us, 111u);
  ASSERT_EQ((*key)->data.size(), 1000u);
  // After the four-byte start code comes the NAL header: the low five bits of 0x65 give type 5, an
  // IDR slice. Picture bytes begin at index 5.
  EXPECT_THAT(std::vector<std::uint8_t>((*key)->data.begin(), (*key)->data.begin() + 6),
              ::testing::ElementsAre(0, 0, 0, 1, 0x65, 7));
  // The five leading bytes leave 995 for the picture: its 64 bytes fit 15 times (960), and a
  // partial pass supplies the last 35.
  EXPECT_EQ((*key)->data.back(), 7);  // the small picture repeats to fill the unit

  auto delta = encoder.poll_output(microseconds(0));
  ASSERT_TRUE(delta.ok() && delta->has_value());
  EXPECT_FALSE((*delta)->keyframe);
  EXPECT_EQ((*delta)->capture_us, 222u);
  // NAL type 1, a slice of a non-IDR picture.
  EXPECT_EQ((*delta)->data[4], 0x41);
  EXPECT_EQ(encoder.frames_in_flight(), 0u);

  // An empty queue is not an error: the poll succeeds without a frame once the 2 ms are over.
  auto none = encoder.poll_output(microseconds(2000));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(PassThroughEncoder, SizeFollowsTheBitrateUnlessFixed) {
  struct Case {
    const char* name;
    // Millihertz, not megahertz: 60'000 is 60 Hz.
    std::uint32_t rate_mhz;
    std::optional<std::size_t> fixed;
    std::uint32_t kbps;
    std::size_t bytes;
  };
  // The size is the bytes per second divided by the frame rate, rounded down: 8000 kbit/s is
  // 1,000,000 bytes a second, which at 60 Hz gives 16,666. A bitrate of 0 would give 0, so the
  // minimum of 64 applies.
  const Case kCases[] = {
      {"8 Mbit/s at 60 Hz", 60'000, std::nullopt, 8000, 16'666},
      {"2 Mbit/s at 30 Hz", 30'000, std::nullopt, 2000, 8'333},
      {"no bitrate yet gives the smallest unit", 60'000, std::nullopt, 0, PassThroughEncoder::kMinFrameBytes},
      {"a fixed size ignores the bitrate", 60'000, 40'000, 8000, 40'000},
  };
  for (const auto& c : kCases) {
    PassThroughEncoder encoder(c.rate_mhz, c.fixed);
    ASSERT_TRUE(encoder.set_bitrate(c.kbps).ok());
    // The bitrate is recorded even when a fixed size makes it irrelevant to the output.
    EXPECT_EQ(encoder.bitrate_kbps(), c.kbps) << c.name;
    EXPECT_EQ(encoder.frame_bytes(), c.bytes) << c.name;
  }
}

TEST(PassThroughEncoder, RefusesAnEmptyPicture) {
  PassThroughEncoder encoder(60'000, 1000);
  // A default Picture has a null pixel pointer, so submit has to refuse it before reading pixels.
  auto submitted = encoder.submit(Picture{}, 1, true);
  ASSERT_FALSE(submitted.ok());
  EXPECT_EQ(submitted.error().text(), "encoder failed: empty picture");
}

TEST(PatternCapturer, EachCaptureIsTheNextFrameAndCurrentRepeatsIt) {
  transport::clock::MonotonicClock clock;
  PatternCapturer capturer(64, 36, clock);
  // Before the first capture there is no frame to repeat, which reads as success with no value.
  auto none = capturer.capture_current();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  auto first = capturer.capture(microseconds(10'000));
  auto second = capturer.capture(microseconds(10'000));
  ASSERT_TRUE(first.ok() && first->has_value() && second.ok() && second->has_value());
  EXPECT_EQ((*second)->frame.number, (*first)->frame.number + 1);
  EXPECT_FALSE((*first)->presented_us.has_value());
  EXPECT_EQ((*first)->frame.bgra->size(), 64u * 36u * 4u);
  EXPECT_NE(*(*first)->frame.bgra, *(*second)->frame.bgra);

  auto again = capturer.capture_current();
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ((*again)->frame.number, (*second)->frame.number);
  // Compares the shared pointers, not the pixels: the repeat must hand out the same buffer rather
  // than a redrawn or copied one.
  EXPECT_EQ((*again)->frame.bgra, (*second)->frame.bgra);
  EXPECT_FALSE((*again)->presented_us.has_value());
}

TEST(PatternCapturer, DrawsTheTestPointerWhereTheCircleRulePutsIt) {
  // The driven clock stays at 0, so the pointer is drawn at the position that circle_position
  // gives for time 0 below.
  auto now = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto clock = transport::clock::MonotonicClock::driven_by(now);
  PatternCapturer plain(320, 180, clock);
  PatternCapturer with_pointer(320, 180, clock, test_pointer::TestPointer(320, 180));
  auto a = plain.capture(microseconds(0));
  auto b = with_pointer.capture(microseconds(0));
  ASSERT_TRUE(a.ok() && a->has_value() && b.ok() && b->has_value());

  const auto [x, y] = test_pointer::circle_position(0, 320, 180);
  ASSERT_TRUE(x >= 0 && y >= 0 && x < 320 && y < 180);
  // Rows have no padding, so a pixel starts at (y * width + x) * 4; x = 10, y = 2 would give (640
  // + 10) * 4 = 2600. The bounds check above keeps this index inside both buffers.
  const std::size_t at = (static_cast<std::size_t>(y) * 320 + static_cast<std::size_t>(x)) * 4;
  const base::Bytes& pa = *(*a)->frame.bgra;
  const base::Bytes& pb = *(*b)->frame.bgra;
  // Both capturers are on their first frame, so the pattern beneath is the same and a difference
  // here comes from the pointer.
  EXPECT_NE(base::Bytes(pa.begin() + at, pa.begin() + at + 4), base::Bytes(pb.begin() + at, pb.begin() + at + 4));
}

TEST(WriteReport, PlatformKeysComeFirstThenTheReportsInOrder) {
  // Two missing levels, so write_report has to create the parent as well as the folder itself.
  const auto folder = std::filesystem::path(::testing::TempDir()) /
                      ("report-" + std::to_string(::getpid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name()) / "metrics";
  std::filesystem::remove_all(folder.parent_path());
  PlatformKeys keys;
  keys.transport = "network";
  keys.codec = "h264";
  keys.width = 640;
  keys.height = 360;
  session::SessionReport report;
  report.session_id = 77;
  report.end_reason = session::EndReason::Kind::ClientGoodbye;

  auto written = write_report(folder, keys, report);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(*written, folder / "host-77.json");
  EXPECT_FALSE(std::filesystem::exists(folder / "host-77.json.part"));

  std::ifstream in(*written);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), ::testing::StartsWith("{\n  \"role\": \"host\",\n  \"transport\": \"network\","));
  // ordered_json keeps the keys in file order; plain nlohmann::json would sort them by name and
  // hide a wrong order.
  const auto json = nlohmann::ordered_json::parse(text.str());
  std::vector<std::string> order;
  for (auto it = json.begin(); it != json.end(); ++it) order.push_back(it.key());
  // The first 16 are the platform's keys; the report's begin at session_id.
  const std::vector<std::string> expected = {
      "role", "transport", "source", "monitor", "display_id", "encoder", "codec", "width", "height",
      "frame_rate_millihertz", "bitrate_kbps", "min_bitrate_kbps", "forced_keyframes_missed",
      "frames_dropped_by_encoder", "encoded_frames_discarded", "frames_replaced_before_encoding",
      "session_id", "end_reason", "duration_s", "pipeline", "sender", "bitrate_timeline", "encoded_timeline",
      "keep_awake_error", "input", "orientation", "pointer", "security"};
  EXPECT_EQ(order, expected);
  // A value of none is written as null, so the key stays present for readers.
  EXPECT_TRUE(json["monitor"].is_null());
  EXPECT_EQ(json["end_reason"], "client_goodbye");
  std::filesystem::remove_all(folder.parent_path());
}

TEST(WriteReport, AFolderThatCannotBeMadeIsAnError) {
  const auto base_dir = std::filesystem::path(::testing::TempDir()) / ("blocked-" + std::to_string(::getpid()));
  std::filesystem::create_directories(base_dir);
  const auto file = base_dir / "file";
  // The temporary stream closes at the end of this statement, leaving a regular file where
  // write_report needs a directory.
  std::ofstream(file) << "x";
  auto written = write_report(file / "metrics", PlatformKeys{}, session::SessionReport{});
  ASSERT_FALSE(written.ok());
  EXPECT_THAT(written.error(), ::testing::HasSubstr("cannot create"));
  std::filesystem::remove_all(base_dir);
}

}  // namespace
}  // namespace host_core::testing
