/*
 * Checks a session's orientation switch and the server's fixed policy through their public calls,
 * on one thread. A change comes in by request, or by a device_held report that the rotation
 * handler answers, and waits in one pending slot. take_request empties that slot, and applied then
 * gives the same choice. The policy is asked before and after a rotation, since a following one
 * keeps how each device was last held.
 */
#include "host_core/orientation.hpp"

#include <gtest/gtest.h>

#include <vector>


namespace host_core::orientation {
namespace {

// Choices compare on both fields, so kLandscape and kLandscapeFollowing count as different choices
// although the picture stands the same way.
constexpr OrientationChoice kLandscape{Orientation::Landscape, false};
constexpr OrientationChoice kPortrait{Orientation::Portrait, false};
constexpr OrientationChoice kLandscapeFollowing{Orientation::Landscape, true};
constexpr OrientationChoice kPortraitFollowing{Orientation::Portrait, true};

// ADD_FAILURE marks the test failed without stopping it, so the lambda still has to return an
// answer; none leaves the switch with nothing to do.
RotationHandler never_called() {
  return [](Orientation) -> std::optional<OrientationChoice> {
    ADD_FAILURE() << "rotation handler called";
    return std::nullopt;
  };
}

TEST(OrientationSwitch, RequestTakeApplied) {
  OrientationSwitch sw(kLandscape, never_called());
  EXPECT_FALSE(sw.request(Orientation::Landscape, false));
  EXPECT_EQ(sw.take_request(), std::nullopt);

  // Making a request does not count as applying it: applied stays empty until take_request hands
  // the change over.
  EXPECT_TRUE(sw.request(Orientation::Portrait, false));
  EXPECT_EQ(sw.applied(), std::nullopt);
  EXPECT_EQ(sw.take_request(), kPortrait);
  EXPECT_EQ(sw.take_request(), std::nullopt);
  EXPECT_EQ(sw.applied(), kPortrait);
  // Read twice on purpose: unlike take_request, applied does not use up what it gives.
  EXPECT_EQ(sw.applied(), kPortrait);
}

TEST(OrientationSwitch, NewerRequestReplacesAndStartingChoiceWithdraws) {
  OrientationSwitch sw(kLandscape, never_called());
  EXPECT_TRUE(sw.request(Orientation::Portrait, false));
  // Same orientation as the start but with following switched on, so it is a real change and
  // replaces the pending portrait.
  EXPECT_TRUE(sw.request(Orientation::Landscape, true));
  EXPECT_EQ(sw.take_request(), kLandscapeFollowing);

  EXPECT_TRUE(sw.request(Orientation::Portrait, false));
  // The comparison is with the choice the switch was built with, not with kLandscapeFollowing,
  // which was applied last.
  EXPECT_FALSE(sw.request(Orientation::Landscape, false));  // back to the start
  EXPECT_EQ(sw.take_request(), std::nullopt);
  EXPECT_EQ(sw.applied(), kLandscapeFollowing);  // taking nothing keeps the last applied
}

TEST(OrientationSwitch, DeviceHeld) {
  struct Case {
    const char* name;
    OrientationChoice initial;
    Orientation held;
    std::optional<OrientationChoice> answer;
    int want_calls;
    std::optional<OrientationChoice> want_pending;
  };
  // Where no call is wanted, the handler's answer is still a portrait choice, so a wrong call
  // would show up in the pending change as well as in the count.
  const Case kCases[] = {
      {"not following ignores reports", kLandscape, Orientation::Portrait, kPortrait, 0, std::nullopt},
      {"held as it started does nothing", kLandscapeFollowing, Orientation::Landscape,
       kPortraitFollowing, 0, std::nullopt},
      {"a turn asks the handler", kLandscapeFollowing, Orientation::Portrait, kPortraitFollowing, 1,
       kPortraitFollowing},
      {"a handler saying stay leaves nothing", kLandscapeFollowing, Orientation::Portrait,
       std::nullopt, 1, std::nullopt},
      {"an answer equal to the start clears", kLandscapeFollowing, Orientation::Portrait,
       kLandscapeFollowing, 1, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    std::vector<Orientation> seen;
    OrientationSwitch sw(c.initial, [&](Orientation o) {
      ++calls;
      seen.push_back(o);
      return c.answer;
    });
    sw.device_held(c.held);
    EXPECT_EQ(calls, c.want_calls);
    // front() on an empty vector is undefined, so the argument is checked just when a call was
    // made.
    if (calls) {
      EXPECT_EQ(seen.front(), c.held);
    }
    EXPECT_EQ(sw.take_request(), c.want_pending);
  }
}

TEST(OrientationSwitch, StartingAnswerWithdrawsAnEarlierRequest) {
  OrientationSwitch sw(kLandscapeFollowing, [](Orientation) { return kLandscapeFollowing; });
  // Portrait is pending before the report; the handler's answer equals the starting choice and so
  // clears a request that came from the application.
  EXPECT_TRUE(sw.request(Orientation::Portrait, false));
  sw.device_held(Orientation::Portrait);
  EXPECT_EQ(sw.take_request(), std::nullopt);
}

TEST(OrientationSwitch, CopiesShareOneState) {
  OrientationSwitch sw(kLandscape, never_called());
  OrientationSwitch session_side = sw;
  EXPECT_TRUE(sw.request(Orientation::Portrait, false));
  EXPECT_EQ(session_side.take_request(), kPortrait);
  EXPECT_EQ(sw.applied(), kPortrait);
}

// The id goes into the first key byte, so different ids give different public keys, which is what
// the policy remembers devices by.
transport::secure::store::PairedPeer device(std::uint8_t id) {
  transport::secure::keys::PublicKey::Bytes key{};
  key[0] = id;
  return {"Tab " + std::to_string(id), transport::secure::keys::PublicKey(key), id, 0};
}

TEST(FixedOrientation, WithoutFollowingEveryDeviceGetsTheChoice) {
  FixedOrientation policy(kPortrait);
  EXPECT_EQ(policy.for_session(device(1)), kPortrait);
  EXPECT_EQ(policy.guest_rotated(device(1), Orientation::Landscape), std::nullopt);
  EXPECT_EQ(policy.for_session(device(1)), kPortrait);
}

TEST(FixedOrientation, FollowingRemembersHowEachDeviceWasHeld) {
  FixedOrientation policy(kLandscapeFollowing);
  EXPECT_EQ(policy.for_session(device(1)), kLandscapeFollowing);
  // The answer takes the reported orientation and keeps following on, so later rotations still
  // count.
  EXPECT_EQ(policy.guest_rotated(device(1), Orientation::Portrait), kPortraitFollowing);
  // Its next session starts in portrait; another device is not affected.
  EXPECT_EQ(policy.for_session(device(1)), kPortraitFollowing);
  EXPECT_EQ(policy.for_session(device(2)), kLandscapeFollowing);
}

TEST(FixedOrientation, TheServersDefaultIsLandscapeWithoutFollowing) {
  FixedOrientation policy;
  EXPECT_EQ(policy.for_session(device(3)), kLandscape);
}

}  // namespace
}  // namespace host_core::orientation
