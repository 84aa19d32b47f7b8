/*
 * Checks the parity code for video frames: the text forms of the mode, how a frame is cut into
 * groups, the XOR arithmetic, and the group size picked from reported loss. The parity tests share
 * one idea: XOR of the parity with the surviving fragments must give back the missing one, so
 * lengths and padding matter as much as bytes. The policy tests pass their instants in by hand, so
 * no clock or sleep is involved and expiry can be checked to the microsecond.
 */
#include "transport/fec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace transport::fec {
namespace {

TEST(FecMode, ParsesOnlyTheTextForms) {
  struct Case {
    std::string_view text;
    std::optional<FecMode> mode;
  };
  const Case kCases[] = {
      {"off", FecMode::off()},
      {"auto", FecMode::automatic()},
      {"2", FecMode::fixed(2)},
      {"+8", FecMode::fixed(8)},
      {"63", FecMode::fixed(63)},
      {"008", FecMode::fixed(8)},
      {"1", std::nullopt},         // below the smallest group
      {"64", std::nullopt},        // above the largest group
      {"-3", std::nullopt},
      {"+", std::nullopt},         // a sign without digits
      {"", std::nullopt},
      {"8 ", std::nullopt},        // trailing space
      {"AUTO", std::nullopt},      // case matters
      {"65539", std::nullopt},     // overflows 16 bits onto 3
      {"99999999999", std::nullopt},
  };
  // Both sides are optionals, so a rejected text must give none, and an accepted one must match in
  // kind as well as in group size.
  for (const Case& c : kCases) {
    EXPECT_EQ(FecMode::parse(c.text), c.mode) << "text '" << c.text << "'";
  }
}

// Only plain spellings can round-trip: a mode keeps just its kind and number, so "8", "+8" and
// "008" end up as the same value.
TEST(FecMode, TextRoundTrips) {
  for (std::string_view text : {"off", "auto", "2", "17", "63"}) {
    auto mode = FecMode::parse(text);
    ASSERT_TRUE(mode) << text;
    EXPECT_EQ(mode->text(), text);
  }
  // The range is enforced by fixed() itself, not only by the text parser.
  EXPECT_FALSE(FecMode::fixed(1));
  EXPECT_FALSE(FecMode::fixed(64));
}

TEST(ParityGroups, CutsConsecutiveGroupsAndFoldsALoneLastFragment) {
  struct Case {
    const char* shows;
    std::uint16_t count;
    std::uint16_t size;
    std::vector<ParityGroup> groups;
  };
  // A worked case: 127 fragments by 63 make two full groups, 0..62 and 63..125, and leave fragment
  // 126 alone, so the second group grows to 64, one above the clamp. 130 fragments leave four over
  // instead, which stand as a group of their own.
  const std::vector<Case> kCases = {
      {"no fragments", 0, 4, {}},
      {"one fragment has nothing to protect", 1, 4, {}},
      {"two fragments under a larger size", 2, 16, {{0, 2}}},
      {"lone 17th joins the group before", 17, 16, {{0, 17}}},
      {"short last group stays", 9, 4, {{0, 4}, {4, 5}}},
      {"exact multiple", 8, 4, {{0, 4}, {4, 4}}},
      {"size 1 cuts as 2", 5, 1, {{0, 2}, {2, 3}}},
      {"size 100 cuts as 63", 130, 100, {{0, 63}, {63, 63}, {126, 4}}},
      {"size 63 folds to 64", 127, 63, {{0, 63}, {63, 64}}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(parity_groups(c.count, c.size), c.groups) << c.shows;
  }
  // The clamp gives the same cut at both ends of the range. 4096 is 65 * 63 + 1, so this also
  // covers the lone last fragment in a long frame.
  EXPECT_EQ(parity_groups(10, 1), parity_groups(10, 2));
  EXPECT_EQ(parity_groups(4096, 100), parity_groups(4096, 63));
}

TEST(GroupParity, RebuildsAnyOneMissingFragment) {
  std::vector<std::uint8_t> a(1154), b(100), c(700);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 5);
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(i * 3 + 9);
  const std::vector<base::ByteSpan> all = {a, b, c};
  const GroupParity parity = group_parity(all);
  // Lengths are XORed like the payloads, because a rebuilt payload comes out padded and only its
  // length tells where to cut it. Here the value is 1626; if the 100-byte fragment is lost, 1626 ^
  // 1154 ^ 700 gives 100 again.
  EXPECT_EQ(parity.length_xor, 1154 ^ 100 ^ 700);

  for (std::size_t missing = 0; missing < all.size(); ++missing) {
    std::array<std::uint8_t, kParityPayload> rebuilt = parity.payload;
    std::uint16_t length = parity.length_xor;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (i == missing) continue;
      xor_into(rebuilt, all[i]);
      length = static_cast<std::uint16_t>(length ^ all[i].size());
    }
    ASSERT_EQ(length, all[missing].size());
    EXPECT_TRUE(std::equal(all[missing].begin(), all[missing].end(), rebuilt.begin())) << missing;
  }
}

TEST(GroupParity, ShortFragmentIsPaddedWithZeros) {
  std::vector<std::uint8_t> a(1154, 0xa5), b(100, 0x3c);
  const std::vector<base::ByteSpan> group = {a, b};
  const GroupParity parity = group_parity(group);
  EXPECT_EQ(parity.length_xor, 1154 ^ 100);
  // Where both fragments have bytes the parity is 0xa5 ^ 0x3c = 0x99; past byte 99 the shorter one
  // counts as zeros, so the longer one's bytes come through unchanged.
  for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(parity.payload[i], 0xa5 ^ 0x3c) << i;
  for (std::size_t i = 100; i < 1154; ++i) ASSERT_EQ(parity.payload[i], a[i]) << i;
}

TEST(GroupParity, FromFrameMatchesTheFragmentForm) {
  // 6091 bytes make six fragments, the last of 321 bytes. Cut by 4 they form groups of four and
  // two, so the second group contains the short fragment.
  std::vector<std::uint8_t> frame(1154 * 5 + 321);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 31 + i / 977);
  for (ParityGroup g : parity_groups(6, 4)) {
    std::vector<base::ByteSpan> fragments;
    for (std::size_t i = g.first; i < std::size_t{g.first} + g.size; ++i) {
      fragments.push_back(base::ByteSpan(frame).subspan(i * 1154, std::min<std::size_t>(1154, frame.size() - i * 1154)));
    }
    const GroupParity expected = group_parity(fragments);
    GroupParity got;
    got.payload.fill(0xff);  // stale content from an earlier group is overwritten
    got.length_xor = 0x1234;
    group_parity(frame, g, got);
    EXPECT_EQ(got.payload, expected.payload);
    EXPECT_EQ(got.length_xor, expected.length_xor);
  }
}

// Covers both directions: a longer destination keeps its tail, and the excess of a longer source
// is ignored.
TEST(XorInto, CoversTheShorterLength) {
  std::vector<std::uint8_t> dst(20, 0x0f);
  const std::vector<std::uint8_t> src(13, 0xf0);
  xor_into(dst, src);
  for (std::size_t i = 0; i < 13; ++i) EXPECT_EQ(dst[i], 0xff) << i;
  for (std::size_t i = 13; i < 20; ++i) EXPECT_EQ(dst[i], 0x0f) << i;

  std::vector<std::uint8_t> small(3, 0);
  const std::vector<std::uint8_t> big(30, 0x11);
  xor_into(small, big);
  EXPECT_EQ(small, std::vector<std::uint8_t>(3, 0x11));
}

// Half the fragments lost without congestion would make the automatic mode add parity; these two
// modes must not react to it.
TEST(FecPolicy, FixedAndOffIgnoreReports) {
  FecPolicy off(FecMode::off());
  FecPolicy fixed(*FecMode::fixed(6));
  off.on_report_judged(100, 50, false, 0);
  fixed.on_report_judged(100, 50, false, 0);
  EXPECT_EQ(off.group(1), std::nullopt);
  EXPECT_EQ(fixed.group(1), 6);
}

// The worked example: judgements on explicit instants, the densest live one wins.
TEST(FecPolicy, AutoFollowsReportedLossForFiveSeconds) {
  struct Step {
    const char* shows;
    std::uint64_t at_us;
    // A report judged at this instant (expected 0 means none).
    std::uint32_t expected;
    std::uint32_t lost;
    bool congested;
    std::optional<std::uint16_t> group_after;
  };
  // Each judgement lives for 5,000,000 us: the 8 until 6,000,000, the 4 until 7,000,000 and the 16
  // until 8,000,000. At the expiry instant itself it no longer counts.
  const Step kSteps[] = {
      {"nothing judged yet", 0, 0, 0, false, std::nullopt},
      {"19 expected is too few to judge", 100'000, 19, 10, false, std::nullopt},
      {"congestion explains the loss", 200'000, 100, 30, true, std::nullopt},
      {"below half a percent", 300'000, 1000, 4, false, std::nullopt},
      {"3 percent asks for groups of 8", 1'000'000, 100, 3, false, 8},
      {"10 percent asks for groups of 4", 2'000'000, 100, 10, false, 4},
      {"1 percent adds 16, denser demand still wins", 3'000'000, 100, 1, false, 4},
      {"the 8 expires, the 4 still holds", 6'000'000, 0, 0, false, 4},
      {"the 4 expires at its instant", 7'000'000, 0, 0, false, 16},
      {"the 16 expires too", 8'000'000, 0, 0, false, std::nullopt},
  };
  FecPolicy policy(FecMode::automatic());
  // One policy runs through all steps, so their order matters. A report is judged before the group
  // is asked for at the same instant, so it must take effect at once.
  for (const Step& s : kSteps) {
    if (s.expected != 0) policy.on_report_judged(s.expected, s.lost, s.congested, s.at_us);
    EXPECT_EQ(policy.group(s.at_us), s.group_after) << s.shows;
  }
  // One microsecond before its expiry the 4 still wins. Asking for an earlier instant works
  // because group() is const, so the queries above removed nothing.
  EXPECT_EQ(policy.group(6'999'999), 4);
}

TEST(FecPolicy, KeepsAtMost64Judgements) {
  FecPolicy policy(FecMode::automatic());
  // The first judgement is the densest; 64 later ones push it out.
  policy.on_report_judged(100, 10, false, 0);
  // These make 65 judgements with the first. At instant 100 none has expired, so only the limit on
  // their number can turn the answer from 4 into 16.
  for (std::uint64_t i = 1; i <= 64; ++i) policy.on_report_judged(100, 1, false, i);
  EXPECT_EQ(policy.group(100), 16);
}

}  // namespace
}  // namespace transport::fec
