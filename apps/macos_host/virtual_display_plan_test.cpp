/*
 * Runs plan() over a table of panels and compares the results field by field, then checks the
 * wording of the errors. A row holds either the expected plan or the expected refusal, and the
 * loop picks its checks by which of the two is there. Rows sit on both sides of the limits, so a
 * moved threshold, scale factor or rounding step shows up as a changed mode list or message.
 */
#include "macos_host/virtual_display_plan.hpp"

#include <gtest/gtest.h>

#include <variant>
#include <sstream>

namespace macos_host::virtual_display_plan {
namespace {

// Joins the modes in their order, so that one string comparison covers count, order and sizes. The
// separator is chosen before anything is appended, which keeps the first mode without one.
std::string modes_text(const std::vector<ModeSize>& modes) {
  std::string out;
  for (const auto& m : modes) out += (out.empty() ? "" : ", ") + std::to_string(m.width) + "x" + std::to_string(m.height);
  return out;
}

TEST(VirtualDisplayPlan, PanelsAndRefusals) {
  struct Want {
    std::uint32_t scale;
    std::string modes;
    ModeSize max_pixels;
    PhysicalSize size_mm;  // to 0.01
    double refresh_hz;
  };
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t refresh_mhz;
    std::variant<Want, std::string> outcome;  // the plan, or the message it is refused with
  };
  // The first row traced: 2732 x 2048 is HiDPI, so the default is 1366 x 1024 points. Factor 0.8
  // gives 1092.8 and 819.2, rounded to 1093 and 819, made even as 1092 x 818. Factor 1.3 gives
  // 1776 x 1330, and twice that is the largest framebuffer, 3552 x 2660.
  const Case kCases[] = {
      {2732, 2048, 120000,
       Want{2, "1366x1024, 1092x818, 1228x922, 1570x1178, 1776x1330", {3552, 2660}, {301.71, 226.17}, 120.0}},
      // The odd logical width adds its even twin second.
      {2266, 1488, 60000,
       Want{2, "1133x744, 1132x744, 906x594, 1020x670, 1302x856, 1472x966", {2944, 1932}, {250.25, 164.33}, 60.0}},
      {1920, 1080, 60000,
       Want{1, "1920x1080, 1536x864, 1728x972, 2208x1242, 2496x1404", {2496, 1404}, {212.03, 119.27}, 60.0}},
      // One short of HiDPI on the shorter side, then on the longer one.
      {2048, 1198, 60000,
       Want{1, "2048x1198, 1638x958, 1842x1078, 2354x1378, 2662x1556", {2662, 1556}, {226.17, 132.30}, 60.0}},
      {2048, 1200, 59940,
       Want{2, "1024x600, 818x480, 922x540, 1178x690, 1330x780", {2660, 1560}, {226.17, 132.52}, 59.94}},
      {2047, 1200, 60000,
       Want{1, "2046x1200, 1636x960, 1840x1080, 2352x1380, 2660x1560", {2660, 1560}, {225.95, 132.52}, 60.0}},
      // Modes whose framebuffer would pass 8192 on a side are left out.
      {8192, 6000, 60000, Want{2, "4096x3000, 3276x2400, 3686x2700", {8192, 6000}, {904.68, 662.61}, 60.0}},
      {8193, 2, 1000, Want{1, "8192x2, 6554x2, 7372x2", {8192, 2}, {904.68, 0.22}, 1.0}},
      // Every scaled mode coincides with the one there is.
      {3, 3, 1000, Want{1, "2x2", {2, 2}, {0.22, 0.22}, 1.0}},
      {1920, 1080, 480000,
       Want{1, "1920x1080, 1536x864, 1728x972, 2208x1242, 2496x1404", {2496, 1404}, {212.03, 119.27}, 480.0}},
      // A portrait panel mirrors the landscape one.
      {2048, 2732, 120000,
       Want{2, "1024x1366, 818x1092, 922x1228, 1178x1570, 1330x1776", {2660, 3552}, {226.17, 301.71}, 120.0}},
      {1, 100, 60000, "a 1 x 100 panel is outside 2 to 8192 pixels"},
      {100, 1, 60000, "a 100 x 1 panel is outside 2 to 8192 pixels"},
      {8194, 100, 60000, "a 8194 x 100 panel is outside 2 to 8192 pixels"},
      {100, 8195, 60000, "a 100 x 8195 panel is outside 2 to 8192 pixels"},
      {1920, 1080, 999, "a refresh rate of 999 mHz is outside the protocol's range"},
      {1920, 1080, 480001, "a refresh rate of 480001 mHz is outside the protocol's range"},
      // The panel is checked before the refresh rate.
      {9000, 100, 0, "a 9000 x 100 panel is outside 2 to 8192 pixels"},
  };
  for (const auto& c : kCases) {
    const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + "@" +
                             std::to_string(c.refresh_mhz);
    const auto result = plan(c.width, c.height, c.refresh_mhz);
    if (const auto* message = std::get_if<std::string>(&c.outcome)) {
      // An ASSERT, since error() is read next; a failure here ends the whole test, not just this
      // row.
      ASSERT_FALSE(result.ok()) << name;
      EXPECT_EQ(result.error().kind(), VirtualDisplayError::Kind::Unsupported) << name;
      // message() is the bare text, so the expected strings in the table carry no wording of the
      // kind in front.
      EXPECT_EQ(result.error().message(), *message) << name;
      continue;
    }
    const Want& want = std::get<Want>(c.outcome);
    // The streamed error() is evaluated only when the assertion fails, so a good result is not
    // asked for its error.
    ASSERT_TRUE(result.ok()) << name << ": " << result.error();
    const DisplayPlan& p = *result;
    EXPECT_EQ(p.scale, want.scale) << name;
    EXPECT_EQ(p.hidpi, want.scale == 2) << name;
    EXPECT_EQ(modes_text(p.modes), want.modes) << name;
    // Worked out from the row rather than listed in it; the rows with 8193, 2047 and 3 exercise
    // the rounding down.
    EXPECT_EQ(p.panel, (ModeSize{c.width & ~1u, c.height & ~1u})) << name;
    EXPECT_EQ(p.max_pixels, want.max_pixels) << name;
    // The table gives millimetres to two decimals, so half of the last digit is allowed.
    EXPECT_NEAR(p.size_mm.width_mm, want.size_mm.width_mm, 0.005) << name;
    EXPECT_NEAR(p.size_mm.height_mm, want.size_mm.height_mm, 0.005) << name;
    EXPECT_DOUBLE_EQ(p.refresh_hz, want.refresh_hz) << name;
  }
}

TEST(VirtualDisplayPlan, ErrorTexts) {
  struct Case {
    VirtualDisplayError error;
    VirtualDisplayError::Kind kind;
    std::string text;
  };
  const Case kCases[] = {
      {VirtualDisplayError::unsupported("no CGVirtualDisplay class"), VirtualDisplayError::Kind::Unsupported,
       "virtual displays are not supported: no CGVirtualDisplay class"},
      {VirtualDisplayError::failed("the display did not appear within 3 s"), VirtualDisplayError::Kind::Failed,
       "cannot create the virtual display: the display did not appear within 3 s"},
      {VirtualDisplayError::capture_not_allowed("the user declined"),
       VirtualDisplayError::Kind::CaptureNotAllowed, "the virtual display cannot be captured: the user declined"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.text(), c.text);
    std::ostringstream printed;
    // The stream operator must give the same words as text().
    printed << c.error;
    EXPECT_EQ(printed.str(), c.text);
  }
  // A refusal from plan() itself: text() puts the kind's wording in front of the bare message
  // compared in the table above.
  EXPECT_EQ(plan(1, 100, 60000).error().text(),
            "virtual displays are not supported: a 1 x 100 panel is outside 2 to 8192 pixels");
}

}  // namespace
}  // namespace macos_host::virtual_display_plan
