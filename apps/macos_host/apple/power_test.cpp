/*
 * Checks the assertions against the simulated Mac's own list and counters: repeated calls, the
 * release by the destructor, the text of failures, and waking sleeping displays.
 */
#include "macos_host/apple/power.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "macos_host/apple/testing/apple_test.hpp"

namespace macos_host::apple::power {
namespace {

using PowerTest = testing::AppleTest;

TEST_F(PowerTest, OneAssertionWhileHeldAndNoneAfterRelease) {
  {
    DisplaySleepAssertion a;
    ASSERT_TRUE(a.acquire().ok());
    // The second acquire must succeed without taking another assertion, which the list below would
    // show.
    ASSERT_TRUE(a.acquire().ok());
    const auto held = macsim::power_assertions();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].type, "PreventUserIdleDisplaySleep");
    EXPECT_EQ(held[0].name, "KIVORA is streaming this screen to another device");
    // 255 is the value of kIOPMAssertionLevelOn.
    EXPECT_EQ(held[0].level, 255u);
    EXPECT_TRUE(a.held());

    a.release();
    // A second release must not reach IOKit: the count below stays at 1.
    a.release();
    EXPECT_FALSE(a.held());
    EXPECT_TRUE(macsim::power_assertions().empty());
    EXPECT_EQ(macsim::power_counts().released, 1);

    // The block ends with this one held, so the destructor has to release it; that makes 2 created
    // and 2 released.
    ASSERT_TRUE(a.acquire().ok());  // and dropped while held
  }
  EXPECT_TRUE(macsim::power_assertions().empty());
  EXPECT_EQ(macsim::power_counts().created, 2);
  EXPECT_EQ(macsim::power_counts().released, 2);
}

TEST_F(PowerTest, ReleaseWithoutAcquireDoesNothing) {
  DisplaySleepAssertion a;
  a.release();
  EXPECT_EQ(macsim::power_counts().released, 0);
}

// A failing IOReturn shows as its 32-bit pattern, whatever its sign.
TEST_F(PowerTest, FailuresShowTheCodesPattern) {
  // The code is 64 bits wide so that 0xE00002C2 and -1 both fit the braces without narrowing.
  struct Case {
    std::int64_t code;
    const char* shown;
  };
  for (const Case& c : {Case{0xE00002C2, "0xe00002c2"}, Case{-1, "0xffffffff"}, Case{5, "0x5"},
                        Case{0x80000000, "0x80000000"}}) {
    SCOPED_TRACE(c.shown);
    change([&](macsim::Control& ctl) {
      // Goes through 32 unsigned bits to the signed type of the setting: 0x80000000 becomes
      // -2147483648 and must still show as 0x80000000.
      ctl.assertion_error = static_cast<std::int32_t>(static_cast<std::uint32_t>(c.code));
      ctl.user_activity_error = ctl.assertion_error;
    });
    DisplaySleepAssertion a;
    auto took = a.acquire();
    ASSERT_FALSE(took.ok());
    EXPECT_EQ(took.error(), std::string("IOPMAssertionCreateWithName failed with IOReturn ") + c.shown);
    EXPECT_FALSE(a.held());
    auto woke = wake_displays("KIVORA is adding a display");
    ASSERT_FALSE(woke.ok());
    EXPECT_EQ(woke.error(), std::string("IOPMAssertionDeclareUserActivity failed with IOReturn ") + c.shown);
  }
  // No failed call may leave an assertion behind.
  EXPECT_TRUE(macsim::power_assertions().empty());
}

TEST_F(PowerTest, DeclaredActivityWakesTheDisplaysAndIsReleasedByTheCaller) {
  change([](macsim::Control& c) { c.displays_asleep = true; });
  auto woke = wake_displays("KIVORA is adding a display");
  ASSERT_TRUE(woke.ok());
  const auto held = macsim::power_assertions();
  ASSERT_EQ(held.size(), 1u);
  // The returned id has to be the listed assertion's, or the caller could not release it.
  EXPECT_EQ(held[0].id, *woke);
  EXPECT_EQ(held[0].name, "KIVORA is adding a display");
  EXPECT_FALSE(macsim::control().get().displays_asleep);
  EXPECT_EQ(IOPMAssertionRelease(*woke), kIOReturnSuccess);
}

}  // namespace
}  // namespace macos_host::apple::power
