// The control file's keys for screen capture streams, pixel buffers and the encoder.

#include <gtest/gtest.h>

#include "base/gcc_false_positive.hpp"
#include "macsim/config.hpp"

namespace macsim {
namespace {

// The controls made and dropped are read as unset (std::vector).
SW_GCC_FALSE_POSITIVE("-Wmaybe-uninitialized")
TEST(MediaControls, KeysOverTheBase) {
  auto got = read_control_file(Control{}, R"({
    "stream": {"clock": "driven", "stop_after_frames": 3, "stop_code": -3817, "stop_description": "stopped",
               "hold_start": true, "hold_stop": true, "add_output_error": -3812, "cursor": [10.5, 20]},
    "pixel_buffers": {"create_error": -6662, "lock_error": -6660, "unlock_error": null, "short_rows": true},
    "encoder": {"refuse_codecs": ["hvc1"], "refuse_low_latency": true, "refuse_properties": ["AverageBitRate"],
                "software": true, "error_from_frame": 2, "error_status": -12915, "drop_from_frame": 4,
                "stall_from_frame": 0, "ignore_force": true, "nal_length_size": 2, "inline_parameter_sets": true,
                "no_pps": true, "delay_ms": 40}
  })");
  ASSERT_TRUE(got.ok()) << got.error();
  Control want;
  want.stream.clock = StreamClock::kDriven;
  want.stream.stop_after_frames = 3;
  want.stream.stop_code = -3817;
  want.stream.stop_description = "stopped";
  want.stream.hold_start = want.stream.hold_stop = true;
  want.stream.add_output_error = -3812;
  want.stream.cursor = std::make_pair(10.5, 20.0);
  want.pixel_buffers.create_error = -6662;
  want.pixel_buffers.lock_error = -6660;
  want.pixel_buffers.short_rows = true;
  EncoderControl& e = want.encoder;
  e.refuse_codecs = {"hvc1"};
  e.refuse_low_latency = true;
  e.refuse_properties = {"AverageBitRate"};
  e.software = true;
  e.error_from_frame = 2;
  e.error_status = -12915;
  e.drop_from_frame = 4;
  e.stall_from_frame = 0;
  e.ignore_force = true;
  e.nal_length_size = 2;
  e.inline_parameter_sets = true;
  e.no_pps = true;
  e.delay = std::chrono::milliseconds(40);
  EXPECT_EQ(got->control, want);
}
SW_GCC_FALSE_POSITIVE_END

// The controls made and dropped per case are read as unset (std::vector).
SW_GCC_FALSE_POSITIVE("-Wmaybe-uninitialized")
TEST(MediaControls, Refused) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {R"({"stream": {"clock": "fast"}})", "key \"stream.clock\" must be one of real, driven, not \"fast\""},
      {R"({"stream": {"stop_after_frames": -1}})",
       "key \"stream.stop_after_frames\" must be a whole number from 0 to 9223372036854775807, not -1"},
      {R"({"stream": {"cursor": [1]}})", "key \"stream.cursor\" must be [x, y] in points or null, not [1]"},
      {R"({"stream": {"speed": 1}})", "unknown key \"stream.speed\""},
      {R"({"pixel_buffers": {"short_rows": "yes"}})", "key \"pixel_buffers.short_rows\" must be true or false, not \"yes\""},
      {R"({"encoder": {"refuse_codecs": ["av01"]}})", "key \"encoder.refuse_codecs\" holds \"av01\", not \"avc1\" or \"hvc1\""},
      {R"({"encoder": {"refuse_properties": [""]}})", "key \"encoder.refuse_properties\" holds an empty name"},
      {R"({"encoder": {"nal_length_size": 3}})", "key \"encoder.nal_length_size\" must be 2 or 4, not 3"},
      {R"({"encoder": {"nal_length_size": 1}})",
       "key \"encoder.nal_length_size\" must be a whole number from 2 to 4, not 1"},
      {R"({"encoder": {"delay_ms": 600001}})", "key \"encoder.delay_ms\" must be a whole number from 0 to 600000, not 600001"},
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
