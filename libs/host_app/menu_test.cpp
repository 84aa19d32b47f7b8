/*
 * Checks the id parsers directly, then the running service's operations that take such ids. The
 * parser tests are plain tables at the edges of length, prefix and digit. The service tests start
 * a kit and read the immediate answers, which tell whether a request was accepted and not whether
 * a device was reached. The last test blocks the service's loop on purpose to see a question to it
 * time out and the loop carry on.
 */
#include "host_app/menu.hpp"

#include <gtest/gtest.h>

#include <string>

#include "host_app/service.hpp"
#include "host_app/testing/service_kit.hpp"

namespace host_app::menu {
namespace {

using namespace std::chrono_literals;
using devices::DeviceKey;

const std::string kKey(64, 'a');
// Built from kKey, which must stay above it, since globals in one file are initialized in order.
// It is 71 bytes long, 7 of prefix and 64 digits.
const std::string kForget = "forget:" + kKey;

TEST(ParseConnectIdTest, ReadsTheTwoFormsByteForByte) {
  struct Case {
    const char* shows;
    std::string id;
    std::optional<DeviceKey> key;
  };
  // A network id is 28 bytes, so the 27 and 29 byte rows miss by one on either side. The rows with
  // a minus, a space or 0x have the right length and fail on the character alone. In a usb
  // identity, backslashes and spaces must come through unchanged.
  const Case kCases[] = {
      {"16 digits", "connect:net:00000000000004d2", DeviceKey::network(0x4d2)},
      {"letters in either case", "connect:net:ABCDEF0123456789", DeviceKey::network(0xabcdef0123456789)},
      {"the same letters in lower case", "connect:net:abcdef0123456789", DeviceKey::network(0xabcdef0123456789)},
      {"a plus sign in the first place", "connect:net:+fffffffffffffff", DeviceKey::network(0xfffffffffffffff)},
      {"a plus sign elsewhere", "connect:net:0+00000000000001", std::nullopt},
      {"a minus sign", "connect:net:-000000000000001", std::nullopt},
      {"a leading space", "connect:net: 000000000000001", std::nullopt},
      {"a prefix such as 0x", "connect:net:0x00000000000001", std::nullopt},
      {"27 bytes", "connect:net:000000000000001", std::nullopt},
      {"29 bytes", "connect:net:00000000000000001", std::nullopt},
      {"a usb identity", "connect:usb:usbmux:00008030-0012", DeviceKey::usb("usbmux:00008030-0012")},
      {"a usb identity kept as it is", "connect:usb:USB\\VID_18D1 x", DeviceKey::usb("USB\\VID_18D1 x")},
      {"nothing after connect:usb:", "connect:usb:", std::nullopt},
      {"another kind", "connect:bt:1234", std::nullopt},
      {"too short", "connect:net", std::nullopt},
      {"no prefix", "forget:00000000000004d2", std::nullopt},
      {"the prefix in capitals", "CONNECT:net:00000000000004d2", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(parse_connect_id(c.id), c.key) << c.shows;
}

TEST(ForgetIdTest, IsExactly71BytesOfPrefixAndHexDigits) {
  EXPECT_EQ(forget_key(kForget), kKey);
  // The result is a view into the temporary id, which lives until the end of this statement.
  EXPECT_EQ(forget_key("forget:" + std::string(64, 'F')), std::string(64, 'F'));
  EXPECT_FALSE(forget_key("forget:" + std::string(63, 'a')));
  EXPECT_FALSE(forget_key("forget:" + std::string(65, 'a')));
  // 64 characters again, so only the "g" can cause the refusal.
  EXPECT_FALSE(forget_key("forget:" + std::string(63, 'a') + "g"));
  EXPECT_FALSE(forget_key("Forget:" + kKey));
  EXPECT_TRUE(is_key_digits(kKey));
  EXPECT_FALSE(is_key_digits(kForget));
}

// Every operation over a running service: what it answers for each id and
// word. Only checks decide these answers, none needs a device.
TEST(EngineOperationsTest, AnswerByTheirChecks) {
  // Declared before `started`, so the kit is destroyed after the service that runs on it.
  testing::ServiceKit kit;
  auto started = kit.start();
  ASSERT_TRUE(started.ok()) << started.error().text();
  const service::AppService& s = *started;
  const std::string short_forget = "forget:" + std::string(63, 'a');
  const std::string long_forget = "forget:" + std::string(65, 'a');
  const std::string bad_forget = "forget:" + std::string(63, 'a') + "z";

  struct Case {
    const char* shows;
    bool answer;
    bool expected;
  };
  // The calls run here, from top to bottom, while the table is built; the loop below only
  // compares. Nothing is paired, so a nickname, favorite, video or frame rate is refused even for
  // a well-formed id, while forget and disconnect_device accept the same id. "ask" is accepted as
  // a stored orientation but not where a definite one is needed, in choose_orientation and
  // turn_device.
  const Case kCases[] = {
      {"connect to a device not listed", s.connect("connect:net:00000000000004d2"), true},
      {"connect with 27 bytes", s.connect("connect:net:00000000000004d"), false},
      {"connect with nothing after usb:", s.connect("connect:usb:"), false},
      {"connect to a cable identity", s.connect("connect:usb:usbmux:abc"), true},
      {"disconnect_device", s.disconnect_device(kForget), true},
      {"disconnect_device, 70 bytes", s.disconnect_device(short_forget), false},
      {"forget", s.forget(kForget), true},
      {"forget, 72 bytes", s.forget(long_forget), false},
      {"forget, a letter that is no digit", s.forget(bad_forget), false},
      {"choose_orientation", s.choose_orientation(kKey, "portrait", true), true},
      {"choose_orientation with ask", s.choose_orientation(kKey, "ask", false), false},
      {"choose_orientation with a forget id", s.choose_orientation(kForget, "landscape", false), false},
      {"set_device_orientation with ask", s.set_device_orientation(kForget, "ask"), true},
      {"set_device_orientation with a word", s.set_device_orientation(kForget, "sideways"), false},
      {"set_device_orientation, 72 bytes", s.set_device_orientation(long_forget, "ask"), false},
      {"turn_device", s.turn_device(kForget, "landscape"), true},
      {"turn_device with ask", s.turn_device(kForget, "ask"), false},
      {"set_follow_rotation", s.set_follow_rotation(kForget, true), true},
      {"set_follow_rotation, 70 bytes", s.set_follow_rotation(short_forget, true), false},
      {"set_nickname for a key not paired", s.set_nickname(kForget, "Desk"), false},
      {"set_nickname, bad id", s.set_nickname(bad_forget, "Desk"), false},
      {"set_favorite for a key not paired", s.set_favorite(kForget, true), false},
      {"set_device_video for a key not paired", s.set_device_video(kForget, "hevc"), false},
      {"set_device_frame_rate for a key not paired", s.set_device_frame_rate(kForget, "30"), false},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.answer, c.expected) << c.shows;
  // A refusal of the page's ids is silent.
  EXPECT_EQ(kit.log().find("forget:"), std::string::npos) << kit.log();
}

TEST(EngineOperationsTest, CableTargetGivesUpOnABusyLoopAndItsLateAnswerIsDropped) {
  testing::ServiceKit kit;
  auto started = kit.start();
  ASSERT_TRUE(started.ok()) << started.error().text();
  EXPECT_FALSE(started->cable_target("connect:usb:"));
  // Nothing listed under this identity: the loop answers none at once.
  EXPECT_FALSE(started->cable_target("connect:usb:USB\\VID_18D1"));

  kit.hold();
  started->pair_new_device();  // a new state for the handler to block on
  // The loop has to be blocked before the clock is read, or it could still answer the question at
  // once.
  ASSERT_TRUE(kit.wait_until_held());
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(started->cable_target("connect:usb:USB\\VID_18D1"));
  // The same question gave none above with a free loop, so the answer alone proves nothing. The
  // two seconds show that the call waited and gave up.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 2s);
  kit.release();
  // The loop goes on after its answer found nobody waiting.
  started->log_line("after the late answer");
  // Ends the pairing begun above. The changed state and the logged line can both arrive only if
  // the loop is running again, and they are waited for because it handles them in its own time.
  started->cancel_pairing();
  EXPECT_TRUE(kit.wait_for_state([](const view::AppState& s) { return !s.pairing; }));
  EXPECT_TRUE(kit.wait_for_log("after the late answer"));
}

}  // namespace
}  // namespace host_app::menu
