/*
 * Tests the profile book and the text parsers, mostly with tables that pair an input with the
 * expected result. The ProfileBook tests apply a series of changes to one book, so their steps
 * depend on the order they stand in, while each parser row stands alone. Row names or inputs are
 * added to the failure messages, because a loop would otherwise not show which row failed. The
 * limits are tested on both sides: 40 and 41 characters, 80 and 81, 8192 and 8193.
 */
#include "host_app/profiles.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/gcc_false_positive.hpp"
#include "host_app/testing/files.hpp"

namespace host_app::profiles {
namespace {

using host_app::testing::device_key;
using host_core::stream_choice::FrameRateChoice;
using host_core::stream_choice::VideoChoice;
using protocol::Codec;

const auto kA = device_key(0xA1);
const auto kB = device_key(0xB2);

TEST(ProfileBook, ChangesReportChangedAndDefaultsAreNeverKept) {
  // `changed` is the expected return value of the step, `profiles_after` the number of entries
  // expected in the book once it has run.
  struct Step {
    const char* name;
    std::function<bool(ProfileBook&)> apply;
    bool changed;
    std::size_t profiles_after;
  };
  // Rows build on the state left by earlier ones. After the nickname is cleared, the HEVC choice
  // and the fixed frame rate still hold the entry; after the video goes back to auto, the frame
  // rate alone does. A row added or moved in between shifts the counts of those that follow.
  const Step steps[] = {
      {"favourite false without a profile", [](ProfileBook& b) { return b.set_favorite(kA, false); }, false, 0},
      {"favourite true creates the profile", [](ProfileBook& b) { return b.set_favorite(kA, true); }, true, 1},
      {"favourite false again removes it", [](ProfileBook& b) { return b.set_favorite(kA, false); }, true, 0},
      {"video hevc", [](ProfileBook& b) { return b.set_video(kA, VideoChoice::Codec(Codec::Hevc)); }, true, 1},
      {"video hevc again", [](ProfileBook& b) { return b.set_video(kA, VideoChoice::Codec(Codec::Hevc)); }, false, 1},
      {"frame rate 30", [](ProfileBook& b) { return b.set_frame_rate(kA, FrameRateChoice::Fixed(30)); }, true, 1},
      {"nickname", [](ProfileBook& b) { return b.set_nickname(kA, "Studio"); }, true, 1},
      {"the same nickname", [](ProfileBook& b) { return b.set_nickname(kA, "Studio"); }, false, 1},
      {"a nickname differing in case", [](ProfileBook& b) { return b.set_nickname(kA, "studio"); }, true, 1},
      {"clearing the nickname", [](ProfileBook& b) { return b.set_nickname(kA, std::nullopt); }, true, 1},
      {"video back to auto", [](ProfileBook& b) { return b.set_video(kA, VideoChoice::Auto()); }, true, 1},
      {"frame rate back to auto leaves the default", [](ProfileBook& b) {
         // This was the last field off its default, so `change` erases the entry and still reports
         // a change.
         return b.set_frame_rate(kA, FrameRateChoice::Auto());
       }, true, 0},
      {"forgetting a device without a profile", [](ProfileBook& b) { return b.forget(kA); }, false, 0},
      {"another device's favourite", [](ProfileBook& b) { return b.set_favorite(kB, true); }, true, 1},
      {"forgetting it", [](ProfileBook& b) { return b.forget(kB); }, true, 0},
  };
  ProfileBook book;
  for (const auto& step : steps) {
    EXPECT_EQ(step.apply(book), step.changed) << step.name;
    EXPECT_EQ(book.profiles().size(), step.profiles_after) << step.name;
    // Checked after every step, so a default profile that is stored and removed again later is
    // caught as well.
    for (const auto& [id, profile] : book.profiles()) EXPECT_FALSE(profile.is_default()) << step.name;
  }
  // The entry is gone, and a lookup without an entry gives a default profile rather than an error.
  EXPECT_EQ(book.profile(kA), DeviceProfile{});
}

TEST(ProfileBook, DefaultProfilesReadFromSettingsAreDropped) {
  ProfileMap read;
  // Put in directly, as no setter of the book would leave such an entry behind.
  read[kA.to_hex()] = DeviceProfile{};
  read[kB.to_hex()].favorite = true;
  const ProfileBook book(std::move(read));
  ASSERT_EQ(book.profiles().size(), 1u);
  EXPECT_TRUE(book.profile(kB).favorite);
}

// Missing or refused facts must leave the model, panel and decoders alone, while the time and link
// are replaced. The last call passes 80 letters between two spaces: 82 characters before trimming,
// 80 after, so the model is accepted. As the time and link are the same as before, the new model
// is the only reason that call returns true.
TEST(ProfileBook, StartedStreamingKeepsWhatItCannotReplace) {
  ProfileBook book;
  const auto decoders = protocol::CodecSet::of({Codec::H264, Codec::Hevc});
  const SessionFacts first{"iPad Pro", PanelSize{2732, 2048}, decoders, devices::Link::Usb};
  ASSERT_TRUE(book.started_streaming(kA, first, 1'700'000'000));
  DeviceProfile p = book.profile(kA);
  EXPECT_EQ(p.model, "iPad Pro");
  EXPECT_EQ(p.panel, (PanelSize{2732, 2048}));
  EXPECT_EQ(p.decoders, decoders);
  EXPECT_EQ(p.last_connected, 1'700'000'000u);
  EXPECT_EQ(p.last_link, devices::Link::Usb);

  struct Case {
    const char* name;
    std::string model;
  };
  // The line feed stands inside the text, so trimming does not remove it and it is refused as a
  // control character. The first two rows have nothing left after trimming, and the third is one
  // character over the limit.
  const Case kept_models[] = {
      {"an empty model", ""},
      {"a model of spaces", "   "},
      {"a model of 81 characters", std::string(81, 'm')},
      {"a model with a line feed", "iPad\nPro"},
  };
  std::uint64_t at = 1'700'000'100;
  for (const auto& c : kept_models) {
    const SessionFacts facts{c.model, std::nullopt, std::nullopt, devices::Link::Wifi};
    // The time moves on with each pass, starting at 1'700'000'101, so the call reports a change
    // although the model is refused.
    EXPECT_TRUE(book.started_streaming(kA, facts, ++at)) << c.name;
    p = book.profile(kA);
    EXPECT_EQ(p.model, "iPad Pro") << c.name;
    EXPECT_EQ(p.panel, (PanelSize{2732, 2048})) << c.name;
    EXPECT_EQ(p.decoders, decoders) << c.name;
    EXPECT_EQ(p.last_connected, at) << c.name;
    EXPECT_EQ(p.last_link, devices::Link::Wifi) << c.name;
  }
  // The same facts at the same time change nothing.
  EXPECT_FALSE(book.started_streaming(kA, {"", std::nullopt, std::nullopt, devices::Link::Wifi}, at));
  // A short text put in front of a std::string is read as an overlapping copy.
  SW_GCC_FALSE_POSITIVE("-Wrestrict")
  EXPECT_TRUE(book.started_streaming(kA, {" " + std::string(80, 'm') + " ", std::nullopt, std::nullopt,
                                          devices::Link::Wifi}, at));
  SW_GCC_FALSE_POSITIVE_END
  EXPECT_EQ(book.profile(kA).model, std::string(80, 'm'));
}

TEST(ProfileBook, ASerialOrDiscoveryIdBelongsToTheLastDeviceThatUsedIt) {
  ProfileBook book;
  // The first call stores the serial. The second finds no other holder and an equal profile, so it
  // reports nothing.
  EXPECT_TRUE(book.authenticated_on_usb(kA, "R52N80ABC"));
  EXPECT_FALSE(book.authenticated_on_usb(kA, "R52N80ABC"));
  EXPECT_TRUE(book.authenticated_on_usb(kB, "r52n80abc"));
  // A held nothing else, so its profile is gone; B keeps the serial as given.
  EXPECT_EQ(book.profiles().count(kA.to_hex()), 0u);
  // An exact comparison: B's lower-case spelling is stored, not the one A had used.
  EXPECT_EQ(book.profile(kB).usb_serial, "r52n80abc");

  // Gives A a second reason to have a profile, so that losing the id does not remove the entry
  // this time.
  ASSERT_TRUE(book.set_favorite(kA, true));
  EXPECT_TRUE(book.authenticated_on_network(kA, 0x1122334455667788));
  EXPECT_TRUE(book.authenticated_on_network(kB, 0x1122334455667788));
  // A keeps its profile for its favourite mark, without the id.
  EXPECT_EQ(book.profile(kA).discovery_id, std::nullopt);
  EXPECT_TRUE(book.profile(kA).favorite);
  EXPECT_EQ(book.profile(kB).discovery_id, 0x1122334455667788u);
  // Only the other device changes: still reported.
  ASSERT_TRUE(book.authenticated_on_network(kA, 0x99));
  // A already has this id and no other profile holds it, so neither the taking nor the storing
  // changes anything.
  EXPECT_FALSE(book.authenticated_on_network(kA, 0x99));
}

TEST(ParseNickname, ThreeOutcomes) {
  enum class Want { Clear, Nickname, Refused };
  struct Case {
    const char* name;
    std::string text;
    Want want;
    // Empty by default, so rows that expect a cleared or refused nickname can leave it out.
    std::string nickname = {};
  };
  // Each pair of bytes is one accented letter in UTF-8, so the text has 80 bytes but 40
  // characters.
  std::string forty_accents;
  for (int i = 0; i < 40; ++i) forty_accents += "\xC3\xA9";
  // The ideographic space is trimmed at the ends but kept between letters. In that last row the
  // literal is split before "B" because B is a hex digit and would otherwise be read as part of
  // the escape. The C1 control is two well-formed bytes, so it is refused for its value and not as
  // broken UTF-8, whereas the byte FF cannot occur in UTF-8 at all.
  const Case cases[] = {
      {"empty", "", Want::Clear},
      {"only spaces", "   ", Want::Clear},
      {"only Unicode spaces", "\xE3\x80\x80\t", Want::Clear},
      {"trimmed", "  Studio iPad \n", Want::Nickname, "Studio iPad"},
      {"40 characters", std::string(40, 'n'), Want::Nickname, std::string(40, 'n')},
      {"41 characters", std::string(41, 'n'), Want::Refused},
      {"40 two-byte characters count as 40", forty_accents, Want::Nickname, forty_accents},
      {"41 two-byte characters", forty_accents + "\xC3\xA9", Want::Refused},
      {"a tab inside", "Studio\tiPad", Want::Refused},
      {"a line feed inside", "Studio\niPad", Want::Refused},
      {"DEL", "Studio\x7F", Want::Refused},
      {"a C1 control", "Studio\xC2\x9B", Want::Refused},
      {"not UTF-8", "Studio\xFF", Want::Refused},
      {"an inner ideographic space is kept", "A\xE3\x80\x80" "B", Want::Nickname, "A\xE3\x80\x80" "B"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_nickname(c.text);
    switch (c.want) {
      case Want::Clear:
        ASSERT_TRUE(parsed.ok()) << c.name;
        // The dereference yields the inner optional: clearing is a success that holds no nickname.
        EXPECT_EQ(*parsed, std::nullopt) << c.name;
        break;
      case Want::Nickname:
        ASSERT_TRUE(parsed.ok()) << c.name;
        EXPECT_EQ(*parsed, c.nickname) << c.name;
        break;
      case Want::Refused:
        // Stops this test if the text was accepted, since there would be no error to read. The
        // kind of refusal is not compared, only that it has a message.
        ASSERT_FALSE(parsed.ok()) << c.name;
        EXPECT_FALSE(parsed.error().text().empty()) << c.name;
        break;
    }
  }
}

TEST(ParseModel, TrimmedOneToEightyCharacters) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // Only the ends are trimmed; the spaces inside the first model stay.
  const Case cases[] = {
      {" iPad Pro (12.9-inch) ", "iPad Pro (12.9-inch)"},
      {std::string(80, 'm'), std::string(80, 'm')},
      {std::string(81, 'm'), std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"Pixel\x01", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_model(c.text), c.want) << c.text;
}

TEST(ParseDigits, DigitsOnlyWithin64Bits) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> want;
  };
  // The third row is the largest 64-bit value. The next two also have twenty digits and fail on
  // the last one, where multiplying by ten would overflow.
  const Case cases[] = {
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", 18'446'744'073'709'551'615u},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_digits(c.text), c.want) << c.text;
}

TEST(PanelSize, ParseAndText) {
  struct Case {
    std::string_view text;
    std::optional<PanelSize> want;
  };
  // A capital X is not a separator, and spaces around the 'x' end up in the sides, where they are
  // refused. Leading zeros are allowed because only the value of a side is limited.
  const Case cases[] = {
      {"2732x2048", PanelSize{2732, 2048}},
      {"1x1", PanelSize{1, 1}},
      {"8192x8192", PanelSize{8192, 8192}},
      {"0x100", std::nullopt},
      {"100x0", std::nullopt},
      {"8193x100", std::nullopt},
      {"100x8193", std::nullopt},
      {"65536x100", std::nullopt},
      {"2732X2048", std::nullopt},
      {"2732x2048x1", std::nullopt},
      {"2732 x 2048", std::nullopt},
      {"+2732x2048", std::nullopt},
      {"x2048", std::nullopt},
      {"2732x", std::nullopt},
      {"02732x02048", PanelSize{2732, 2048}},
  };
  for (const auto& c : cases) EXPECT_EQ(PanelSize::parse(c.text), c.want) << c.text;
  // Built from the numbers, so a size read as "02732x02048" is written without its zeros.
  EXPECT_EQ((PanelSize{2732, 2048}).text(), "2732x2048");
}

}  // namespace
}  // namespace host_app::profiles
