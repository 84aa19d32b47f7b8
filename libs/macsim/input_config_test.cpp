#include <gtest/gtest.h>

#include "base/gcc_false_positive.hpp"
#include "macsim/config.hpp"

namespace macsim {
namespace {

// The controls made and dropped are read as unset (std::vector).
SW_GCC_FALSE_POSITIVE("-Wmaybe-uninitialized")
TEST(InputControlFile, KeysOverTheDefaults) {
  auto got = read_control_file(Control{}, R"({"input": {
    "event_creation_fails": true, "system_cursor": "custom", "cg_image": false,
    "cursor_visible": false, "visibility_function": false,
    "custom_cursor": {"width": 2, "height": 1, "point_width": 1, "hot_x": 0.5, "hot_y": 0.25,
                      "rgba": "FF000080000000ff"}
  }})");
  ASSERT_TRUE(got.ok()) << got.error();
  InputControl want;
  want.event_creation_fails = true;
  want.system_cursor = SystemCursor::kCustom;
  want.cg_image = false;
  want.cursor_visible = false;
  want.visibility_function = false;
  want.custom_cursor = CursorImage{2, 1, 1, 1, 0.5, 0.25, {0xFF, 0, 0, 0x80, 0, 0, 0, 0xFF}};
  EXPECT_EQ(got->control.input, want);

  auto filled = read_control_file(Control{}, R"({"input": {"custom_cursor": {"width": 3, "height": 2, "fill": [1, 2, 3, 4]}}})");
  ASSERT_TRUE(filled.ok()) << filled.error();
  const CursorImage& image = filled->control.input.custom_cursor;
  EXPECT_EQ(image.point_width, 3) << "points default to pixels";
  EXPECT_EQ(image.point_height, 2);
  ASSERT_EQ(image.rgba.size(), 24u);
  for (std::size_t i = 0; i < image.rgba.size(); ++i) EXPECT_EQ(image.rgba[i], i % 4 + 1);
}
SW_GCC_FALSE_POSITIVE_END

// The controls made and dropped per case are read as unset (std::vector).
SW_GCC_FALSE_POSITIVE("-Wmaybe-uninitialized")
TEST(InputControlFile, Refused) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {R"({"input": {"system_cursor": "beam"}})", "key \"input.system_cursor\" must be one of arrow, custom, none, not \"beam\""},
      {R"({"input": {"cursor": true}})", "unknown key \"input.cursor\""},
      {R"({"input": {"custom_cursor": {"width": 1, "height": 1}}})",
       "key \"input.custom_cursor\" needs exactly one of \"rgba\" and \"fill\""},
      {R"({"input": {"custom_cursor": {"width": 1, "height": 1, "rgba": "00000000", "fill": [0, 0, 0, 0]}}})",
       "key \"input.custom_cursor\" needs exactly one of \"rgba\" and \"fill\""},
      {R"({"input": {"custom_cursor": {"width": 1, "height": 1, "rgba": "000000"}}})",
       "key \"input.custom_cursor.rgba\" must hold 8 hexadecimal digits (width x height x 4 bytes), not 6"},
      {R"({"input": {"custom_cursor": {"width": 1, "height": 1, "rgba": "0000000g"}}})",
       "key \"input.custom_cursor.rgba\" holds \"g\", which is not a hexadecimal digit"},
      {R"({"input": {"custom_cursor": {"width": 1, "height": 1, "fill": [0, 0, 256, 0]}}})",
       "key \"input.custom_cursor.fill\" must be a whole number from 0 to 255, not 256"},
      {R"({"input": {"custom_cursor": {"width": 1, "height": 1, "fill": [0, 0, 0]}}})",
       "key \"input.custom_cursor.fill\" must be [red, green, blue, alpha], not [0,0,0]"},
      {R"({"input": {"custom_cursor": {"width": 8193, "height": 1, "fill": [0, 0, 0, 0]}}})",
       "key \"input.custom_cursor.width\" must be a whole number from 1 to 8192, not 8193"},
      {R"({"input": {"custom_cursor": {"width": 1, "height": 1, "point_width": 0, "fill": [0, 0, 0, 0]}}})",
       "key \"input.custom_cursor.point_width\" must be a number from 0.001 to 8192, not 0"},
      {R"({"input": {"custom_cursor": {"width": 1, "height": 1, "hot_x": -1, "fill": [0, 0, 0, 0]}}})",
       "key \"input.custom_cursor.hot_x\" must be a number from 0 to 8192, not -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = read_control_file(Control{}, c.json);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.message);
  }
}
SW_GCC_FALSE_POSITIVE_END

}  // namespace
}  // namespace macsim
