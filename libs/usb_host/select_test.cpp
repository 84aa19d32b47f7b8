/*
 * Drives the Selector through sequences of listings and parse_serial through a table of inputs.
 * The clock is an argument of select, so the tests move time by adding seconds to t0 and never
 * sleep. Within a test the calls build on each other, because the Selector remembers ports, taken
 * accessories and reported devices from one call to the next.
 */
#include "usb_host/select.hpp"

#include <gtest/gtest.h>

namespace usb_host::select {
namespace {

using namespace std::chrono_literals;
using devices::DeviceKind;

const Instant t0{};

Seen phone(std::string key, std::string serial, std::string location) {
  return {std::move(key), std::move(serial), std::move(location), DeviceKind::Android};
}
Seen accessory(std::string key, std::optional<std::string> serial, std::string location) {
  return {std::move(key), std::move(serial), std::move(location), DeviceKind::Accessory};
}

TEST(Selector, ListedSerialsAreTakenOthersLeftAloneOncePerStay) {
  Selector selector(Serials{{"abc123"}});
  // Differs from the listed "abc123" in case and in surrounding spaces, and still has to match.
  const Seen mine = phone("18d1:4ee7@1:[1]", " ABC123 ", "1:[1]");
  const Seen other = phone("04e8:6860@1:[2]", "R58M", "1:[2]");
  const Seen mouse{"046d:c077@1:[3]", std::nullopt, "1:[3]", DeviceKind::Other};
  using V = std::vector<Verdict>;
  EXPECT_EQ(selector.select({mine, other, mouse}, t0), (V{Verdict::Take, Verdict::LeftAlone, Verdict::Ignore}));
  EXPECT_EQ(selector.select({mine, other, mouse}, t0 + 1s), (V{Verdict::Take, Verdict::Ignore, Verdict::Ignore}));
  // This listing lacks the other phone, which clears the note that it was reported; that is why
  // the next call says LeftAlone again and not Ignore.
  EXPECT_EQ(selector.select({mine}, t0 + 2s), (V{Verdict::Take}));  // the other one was unplugged
  EXPECT_EQ(selector.select({mine, other}, t0 + 3s), (V{Verdict::Take, Verdict::LeftAlone}));
}

TEST(Selector, ASelectedPhoneIsFollowedIntoAccessoryModeByPortThenIdentity) {
  Selector selector(Serials{{"ABC123"}});
  using V = std::vector<Verdict>;
  EXPECT_EQ(selector.select({phone("18d1:4ee7@1:[1]", "ABC123", "1:[1]")}, t0), (V{Verdict::Take}));
  // Switched: back within 15 s on the same port, with a serial of its own.
  const Seen same_port = accessory("18d1:2d01@1:[1]", "0000000000001234", "1:[1]");
  // The serial does not match, so the port decides: the phone was seen on 1:[1] 10 s earlier,
  // within the 15 s. This call also stores the accessory's key, which the next one depends on.
  EXPECT_EQ(selector.select({same_port}, t0 + 10s), (V{Verdict::Take}));
  // Followed by its accessory identity once the port's memory has passed.
  EXPECT_EQ(selector.select({same_port}, t0 + 30s), (V{Verdict::Take}));
  // Another port, 20 s after the phone was last seen: not followed.
  const Seen elsewhere = accessory("18d1:2d01@1:[4]", std::nullopt, "1:[4]");
  // No route is left: there is no serial, the key was not taken before, and the port is not the
  // one the phone used.
  EXPECT_EQ(selector.select({elsewhere}, t0 + 20s), (V{Verdict::LeftAlone}));
  // All: every accessory.
  Selector all(All{});
  // With All, an accessory needs no serial and no earlier phone.
  EXPECT_EQ(all.select({elsewhere}, t0), (V{Verdict::Take}));
}

TEST(ParseSerial, PrintableAsciiWithoutSpaces) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;
    std::string error;
  };
  // Ten digits, 52 letters and '!', which is the lowest byte that parse_serial accepts (0x21).
  const std::string sixty_three = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!";
  // The 126 and 127 character rows sit on either side of the length limit, and "spaces only" shows
  // that trimming comes before the test for emptiness.
  const Case kCases[] = {
      {"trimmed", "  R58M123 \t", "R58M123", ""},
      {"empty", "", std::nullopt, "a USB serial number cannot be empty"},
      {"spaces only", "   ", std::nullopt, "a USB serial number cannot be empty"},
      {"126 characters", std::string(126, 'x'), std::string(126, 'x'), ""},
      {"127 characters", std::string(127, 'x'), std::nullopt, "a USB serial number has at most 126 characters"},
      {"space inside", "R58 M", std::nullopt,
       "a USB serial number is printable ASCII without spaces (as `adb devices` lists it)"},
      {"non-ASCII letter", "R58\xc3\xa9", std::nullopt,
       "a USB serial number is printable ASCII without spaces (as `adb devices` lists it)"},
      {"control character", "R58\x01", std::nullopt,
       "a USB serial number is printable ASCII without spaces (as `adb devices` lists it)"},
      {"punctuation is printable", sixty_three, sixty_three, ""},
  };
  for (const Case& c : kCases) {
    const auto got = parse_serial(c.text);
    // A row without a wanted value expects a failure, and its error text is compared instead.
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace usb_host::select
