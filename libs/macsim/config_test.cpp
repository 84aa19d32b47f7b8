#include "macsim/config.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/gcc_false_positive.hpp"

namespace macsim {
namespace {

TEST(ParseDisplays, Accepted) {
  struct Case {
    const char* text;
    std::vector<DisplaySpec> want;
  };
  const Case cases[] = {
      {"1:1920x1080@60", {{1, 1920, 1080, 60, false}}},
      {"1:1920x1080@60;2:2880x1800@60:hidpi", {{1, 1920, 1080, 60, false}, {2, 2880, 1800, 60, true}}},
      {"4294967295:1x8192@480", {{4294967295u, 1, 8192, 480, false}}},
      {"7:2560x1600@59.94", {{7, 2560, 1600, 59.94, false}}},
      {"3:640x480@1.5", {{3, 640, 480, 1.5, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_displays(c.text);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
  std::string sixteen;
  // A short text put in front of a std::string is read as an overlapping copy.
  SW_GCC_FALSE_POSITIVE("-Wrestrict")
  for (int i = 1; i <= 16; ++i) sixteen += (i > 1 ? ";" : "") + std::to_string(i) + ":800x600@60";
  SW_GCC_FALSE_POSITIVE_END
  EXPECT_TRUE(parse_displays(sixteen).ok());
}

TEST(ParseDisplays, Refused) {
  struct Case {
    std::string text;
    const char* message;
  };
  std::string seventeen;
  // A short text put in front of a std::string is read as an overlapping copy.
  SW_GCC_FALSE_POSITIVE("-Wrestrict")
  for (int i = 1; i <= 17; ++i) seventeen += (i > 1 ? ";" : "") + std::to_string(i) + ":800x600@60";
  SW_GCC_FALSE_POSITIVE_END
  const Case cases[] = {
      {"", "no display is listed"},
      {seventeen, "more than 16 displays are listed"},
      {"0:1920x1080@60", "\"0:1920x1080@60\": the display id must not be 0"},
      {"4294967296:1920x1080@60", "\"4294967296:1920x1080@60\": the display id is not a number from 1 to 4294967295"},
      {"-1:1920x1080@60", "\"-1:1920x1080@60\": the display id is not a number from 1 to 4294967295"},
      {"1:1920x1080@60;1:800x600@60", "\"1:800x600@60\": display id 1 is listed twice"},
      {"1:0x1080@60", "\"1:0x1080@60\": a side of 0 pixels is outside 1 to 8192"},
      {"1:1920x8193@60", "\"1:1920x8193@60\": a side of 8193 pixels is outside 1 to 8192"},
      {"1:1920x1080@0", "\"1:1920x1080@0\": a refresh rate of 0 Hz is outside 1 to 480"},
      {"1:1920x1080@480.001", "\"1:1920x1080@480.001\": a refresh rate of 480.001 Hz is outside 1 to 480"},
      {"1:1920x1080@59.9401", "\"1:1920x1080@59.9401\" is not ID:WIDTHxHEIGHT@HZ, optionally followed by :hidpi"},
      {"1:1921x1080@60:hidpi", "\"1:1921x1080@60:hidpi\": a HiDPI display needs even sides"},
      {"1:1920x1080@60:retina", "\"1:1920x1080@60:retina\": unknown flag \"retina\" (only hidpi)"},
      {"1:1920x1080", "\"1:1920x1080\" is not ID:WIDTHxHEIGHT@HZ, optionally followed by :hidpi"},
      {"1:1920 x1080@60", "\"1:1920 x1080@60\" is not ID:WIDTHxHEIGHT@HZ, optionally followed by :hidpi"},
      {"1:+1920x1080@60", "\"1:+1920x1080@60\" is not ID:WIDTHxHEIGHT@HZ, optionally followed by :hidpi"},
      {"1:1920x1080@60;", "\"\" is not ID:WIDTHxHEIGHT@HZ, optionally followed by :hidpi"},
      {"1:1920x1080@60:hidpi:x", "\"1:1920x1080@60:hidpi:x\" is not ID:WIDTHxHEIGHT@HZ, optionally followed by :hidpi"},
      {"1:1920x1080@6\n0", "\"1:1920x1080@6\\n0\" is not ID:WIDTHxHEIGHT@HZ, optionally followed by :hidpi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_displays(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.message);
  }
}

TEST(Environment, ValuesAndTheirErrors) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::function<void(Control&)> want;  // applied to the defaults; null: an error
    const char* message;
  };
  const Case cases[] = {
      {{}, [](Control&) {}, ""},
      {{{"SIDEWELL_SIM_DISPLAYS", "2:2880x1800@60:hidpi"}},
       [](Control& c) { c.displays = {{2, 2880, 1800, 60, true}}; }, ""},
      {{{"SIDEWELL_SIM_SCREEN_RECORDING", "until-requested"}, {"SIDEWELL_SIM_ACCESSIBILITY", "off"},
        {"SIDEWELL_SIM_VIRTUAL_DISPLAYS", "off"}},
       [](Control& c) {
         c.screen_recording = ScreenRecording::kUntilRequested;
         c.accessibility = false;
         c.virtual_displays.available = false;
       },
       ""},
      {{{"SIDEWELL_SIM_DISPLAYS", "1:1920x1080@600"}}, nullptr,
       "SIDEWELL_SIM_DISPLAYS=\"1:1920x1080@600\": \"1:1920x1080@600\": a refresh rate of 600 Hz is outside 1 to 480"},
      {{{"SIDEWELL_SIM_SCREEN_RECORDING", "yes"}}, nullptr,
       "SIDEWELL_SIM_SCREEN_RECORDING=\"yes\": not granted, denied or until-requested"},
      {{{"SIDEWELL_SIM_ACCESSIBILITY", "On"}}, nullptr, "SIDEWELL_SIM_ACCESSIBILITY=\"On\": not on or off"},
      {{{"SIDEWELL_SIM_VIRTUAL_DISPLAYS", ""}}, nullptr, "SIDEWELL_SIM_VIRTUAL_DISPLAYS=\"\": not on or off"},
  };
  for (const Case& c : cases) {
    auto got = control_from_environment([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    if (!c.want) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.message);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    Control want;
    c.want(want);
    EXPECT_EQ(*got, want);
  }
}

TEST(ControlFile, KeysOverTheBase) {
  Control base;
  base.accessibility = false;
  base.displays = {{5, 800, 600, 60, false}};
  auto got = read_control_file(base, R"({
    "screen_recording": "denied",
    "displays": "1:1920x1080@60;2:2880x1800@60:hidpi",
    "displays_asleep": true,
    "no_current_mode": [2],
    "complete_configuration_error": 1004,
    "assertion_error": 3758097090,
    "user_activity_error": -536870206,
    "virtual_displays": {
      "online": "wake", "online_delay_ms": 5, "dispatch_queue_only": true,
      "missing_selectors": [["CGVirtualDisplay", "displayID"]],
      "encodings": [["CGVirtualDisplayDescriptor", "setVendorID:", "v@:Q"]]
    },
    "listing": {"answer": "error", "error_code": -3817},
    "encoder": {"drop_frames": [2, 5], "drop_at_submit": [3], "late_callback": true},
    "direct_string_pointers": false,
    "time_scale": 50,
    "terminate": [3, 4]
  })");
  ASSERT_TRUE(got.ok()) << got.error();
  Control want = base;
  want.screen_recording = ScreenRecording::kDenied;
  want.displays = {{1, 1920, 1080, 60, false}, {2, 2880, 1800, 60, true}};
  want.displays_asleep = true;
  want.no_current_mode = {2};
  want.complete_configuration_error = 1004;
  want.assertion_error = static_cast<std::int32_t>(0xE00002C2);
  want.user_activity_error = static_cast<std::int32_t>(0xE00002C2);
  want.virtual_displays.online = OnlineRule::kAfterWake;
  want.virtual_displays.online_delay = std::chrono::milliseconds(5);
  want.virtual_displays.dispatch_queue_only = true;
  want.virtual_displays.missing_selectors = {{"CGVirtualDisplay", "displayID"}};
  want.virtual_displays.encodings = {{{"CGVirtualDisplayDescriptor", "setVendorID:"}, "v@:Q"}};
  want.listing.answer = ListingAnswer::kError;
  want.listing.error_code = -3817;
  want.encoder.drop_frames = {2, 5};
  want.encoder.drop_at_submit = {3};
  want.encoder.late_callback = true;
  want.direct_string_pointers = false;
  want.time_scale = 50;
  EXPECT_EQ(got->control, want);
  EXPECT_EQ(got->actions.terminate, (std::vector<std::uint32_t>{3, 4}));

  auto empty = read_control_file(base, "{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->control, base);
}

// The controls made and dropped per case are read as unset (std::vector).
SW_GCC_FALSE_POSITIVE("-Wmaybe-uninitialized")
TEST(ControlFile, Refused) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {"", "not valid JSON"},
      {"{\"accessibility\": true,}", "not valid JSON"},
      {"[]", "not a JSON object"},
      {"{\"accessibility\": true, \"accessibility\": false}", "key \"accessibility\" is given twice"},
      {"{\"listing\": {\"answer\": \"hold\", \"answer\": \"hold\"}}", "key \"answer\" is given twice"},
      {"{\"accesibility\": true}", "unknown key \"accesibility\""},
      {"{\"listing\": {\"wait\": 1}}", "unknown key \"listing.wait\""},
      {"{\"accessibility\": 1}", "key \"accessibility\" must be true or false, not 1"},
      {"{\"screen_recording\": \"maybe\"}",
       "key \"screen_recording\" must be one of granted, denied, until-requested, not \"maybe\""},
      {"{\"displays\": \"1:1x1@0\"}", "key \"displays\": \"1:1x1@0\": a refresh rate of 0 Hz is outside 1 to 480"},
      {"{\"no_current_mode\": [0]}", "key \"no_current_mode\" must be a whole number from 1 to 4294967295, not 0"},
      {"{\"no_current_mode\": 2}", "key \"no_current_mode\" must be a list, not 2"},
      {"{\"configure_error\": 4294967296}",
       "key \"configure_error\" must be a whole number from -2147483648 to 4294967295, not 4294967296"},
      {"{\"configure_error\": 1.5}",
       "key \"configure_error\" must be a whole number from -2147483648 to 4294967295, not 1.5"},
      {"{\"time_scale\": 0}", "key \"time_scale\" must be a number from 0.001 to 1000000, not 0"},
      {"{\"virtual_displays\": {\"online_delay_ms\": -1}}",
       "key \"virtual_displays.online_delay_ms\" must be a whole number from 0 to 600000, not -1"},
      {"{\"virtual_displays\": {\"missing_selectors\": [[\"CGVirtualDisplay\"]]}}",
       "key \"virtual_displays.missing_selectors\" holds [\"CGVirtualDisplay\"], not [\"Class\", \"selector\"]"},
      {"{\"virtual_displays\": {\"encodings\": [[\"CGVirtualDisplay\", \"displayID\"]]}}",
       "key \"virtual_displays.encodings\" holds [\"CGVirtualDisplay\",\"displayID\"], not [\"Class\", \"selector\", "
       "\"types\"]"},
      {"{\"virtual_displays\": {\"missing_classes\": [\"\"]}}",
       "key \"virtual_displays.missing_classes\" holds an empty class name"},
      {"{\"virtual_displays\": true}", "key \"virtual_displays\" must be an object, not true"},
      {"{\"listing\": {\"error_description\": 3}}", "key \"listing.error_description\" must be a string, not 3"},
      {"{\"terminate\": [\"3\"]}", "key \"terminate\" must be a whole number from 1 to 4294967295, not \"3\""},
      {"{\"encoder\": {\"drop_frames\": [-1]}}",
       "key \"encoder.drop_frames\" must be a whole number from 0 to 9223372036854775807, not -1"},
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
