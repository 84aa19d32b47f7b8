#include "macos_host/apple/displays.hpp"

#include <gtest/gtest.h>

#include "macos_host/apple/testing/apple_test.hpp"
#include "macsim/core_graphics.hpp"

namespace macos_host::apple::displays {
namespace {

using namespace std::chrono_literals;
using stream_error::StreamFailureKind;

class DisplaysTest : public testing::AppleTest {
 protected:
  void SetUp() override {
    AppleTest::SetUp();
    change([](macsim::Control& c) {
      c.displays = macsim::parse_displays("1:1920x1080@60;2:2880x1800@60:hidpi").value();
    });
  }
  static int listings() {
    int n = 0;
    for (const auto& e : macsim::trace())
      if (e.name == "getShareableContentExcludingDesktopWindows:onScreenWindowsOnly:completionHandler:") ++n;
    return n;
  }
};

TEST_F(DisplaysTest, ListsBothDisplaysWithTheMainOneMarked) {
  auto all = list();
  ASSERT_TRUE(all.ok()) << all.error().text();
  ASSERT_EQ(all->size(), 2u);
  struct Want {
    std::uint32_t id, pixel_width, pixel_height, width, height;
    bool is_main;
  };
  const Want want[] = {{1, 1920, 1080, 1920, 1080, true}, {2, 2880, 1800, 1440, 900, false}};
  for (std::size_t i = 0; i < 2; ++i) {
    const Display& d = (*all)[i];
    EXPECT_EQ(d.index, i);
    EXPECT_EQ(d.id, want[i].id);
    EXPECT_EQ(d.pixel_width, want[i].pixel_width);
    EXPECT_EQ(d.pixel_height, want[i].pixel_height);
    EXPECT_EQ(d.width, want[i].width);
    EXPECT_EQ(d.height, want[i].height);
    EXPECT_EQ(d.refresh_hz, 60.0);
    EXPECT_EQ(d.is_main, want[i].is_main);
    EXPECT_TRUE(d.sc_display);
  }
  EXPECT_EQ(connect_to_window_server(), 1u);
}

TEST_F(DisplaysTest, PickByPosition) {
  auto second = pick(1);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->id, 2u);
  EXPECT_EQ(second->index, 1u);
  auto third = pick(2);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().text(), "there is no display 2: this Mac has 2 (see `macos-host list-displays`)");
}

TEST_F(DisplaysTest, FindByIdAndAMissingOne) {
  auto found = find(2);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->index, 1u);
  EXPECT_FALSE(found->is_main);
  auto missing = find(7);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), (StreamFailure{StreamFailureKind::Interrupted, "display 7 is no longer connected"}));
}

TEST_F(DisplaysTest, ADisplayWithoutACurrentModeReportsItsPointSize) {
  change([](macsim::Control& c) { c.no_current_mode = {2}; });
  auto d = find(2);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->pixel_width, 1440u);
  EXPECT_EQ(d->pixel_height, 900u);
  EXPECT_EQ(d->refresh_hz, 0.0);
}

TEST_F(DisplaysTest, SizesOutside32BitsBecomeZeroOrTheLargest) {
  EXPECT_EQ(points_to_u32(-1), 0u);
  EXPECT_EQ(points_to_u32(1440), 1440u);
  EXPECT_EQ(points_to_u32(0x1'0000'0000L), 0u);
  EXPECT_EQ(pixels_to_u32(0x1'0000'0000UL), 0xFFFF'FFFFu);
}

// What list and find make of each way the listing can fail.
TEST_F(DisplaysTest, ListingFailures) {
  struct Case {
    const char* name;
    std::function<void(macsim::Control&)> setup;
    std::string list_text;
    StreamFailure find_failure;
    int requests;  // for permission the system asks the user once, from list only
  };
  const Case cases[] = {
      {"no permission", [](macsim::Control& c) { c.screen_recording = macsim::ScreenRecording::kDenied; },
       "screen capture is not allowed (CGPreflightScreenCaptureAccess says the permission is not granted). Open "
       "System Settings > Privacy & Security > Screen & System Audio Recording, allow the app this host runs in "
       "(Terminal, iTerm, your IDE), quit that app completely and start it again",
       {StreamFailureKind::PermissionWithdrawn,
        "the user declined screen capture for this app (com.apple.ScreenCaptureKit.SCStreamErrorDomain -3801)"},
       1},
      {"declined by ScreenCaptureKit",
       [](macsim::Control& c) {
         c.listing.answer = macsim::ListingAnswer::kError;
         c.listing.error_code = -3801;
         c.listing.error_description = "declined";
       },
       "screen capture is not allowed (declined (com.apple.ScreenCaptureKit.SCStreamErrorDomain -3801)). Open System "
       "Settings > Privacy & Security > Screen & System Audio Recording, allow the app this host runs in (Terminal, "
       "iTerm, your IDE), quit that app completely and start it again",
       {StreamFailureKind::PermissionWithdrawn, "declined (com.apple.ScreenCaptureKit.SCStreamErrorDomain -3801)"},
       0},
      {"another error",
       [](macsim::Control& c) {
         c.listing.answer = macsim::ListingAnswer::kError;
         c.listing.error_domain = "NSOSStatusErrorDomain";
         c.listing.error_code = -50;
         c.listing.error_description = "";
       },
       "cannot list the displays:  (NSOSStatusErrorDomain -50)",
       {StreamFailureKind::Interrupted, " (NSOSStatusErrorDomain -50)"},
       0},
      {"neither content nor error", [](macsim::Control& c) { c.listing.answer = macsim::ListingAnswer::kNeither; },
       "cannot list the displays: ScreenCaptureKit returned neither content nor an error",
       {StreamFailureKind::Interrupted, "ScreenCaptureKit returned neither content nor an error"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    macsim::control().reset();
    change(c.setup);
    auto found = find(1);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), c.find_failure);
    EXPECT_EQ(macsim::screen_capture_requests(), 0);
    auto all = list();
    ASSERT_FALSE(all.ok());
    EXPECT_EQ(all.error().text(), c.list_text);
    auto one = pick(0);
    ASSERT_FALSE(one.ok());
    EXPECT_EQ(one.error().text(), c.list_text);
    EXPECT_EQ(macsim::screen_capture_requests(), 2 * c.requests);
  }
}

// No answer within 10 s of the Mac's clock; the late answer is dropped with
// everything it carried.
TEST_F(DisplaysTest, ListingWithoutAnAnswer) {
  change([](macsim::Control& c) {
    c.listing.answer = macsim::ListingAnswer::kHold;
    c.time_scale = 2000;
  });
  auto content = shareable_content();
  ASSERT_FALSE(content.ok());
  EXPECT_EQ(content.error(),
            (StreamFailure{StreamFailureKind::Interrupted, "listing the displays did not finish within 10 s"}));
  ASSERT_EQ(macsim::held_listings(), 1u);
  EXPECT_EQ(macsim::answer_held_listings(), 1u);
  EXPECT_TRUE(macsim::wait_for_trace([](const auto& e) { return e.name == "shareable content answered"; }, 10s));
}

TEST_F(DisplaysTest, ABlockDroppedUnansweredEndsTheWaitAtOnce) {
  change([](macsim::Control& c) { c.listing.answer = macsim::ListingAnswer::kHold; });
  std::thread reset_later([] {
    macsim::wait_for_trace([](const auto& e) { return e.name == "listing held"; }, 10s);
    EXPECT_EQ(macsim::drop_held_listings(), 1u);
  });
  auto content = shareable_content();
  reset_later.join();
  ASSERT_FALSE(content.ok());
  EXPECT_EQ(content.error().message, "listing the displays did not finish within 10 s");
}

TEST_F(DisplaysTest, WaitingForADisplayThatNeverShowsUp) {
  fast_clock(20);
  auto waited = wait_until_listed(7, 3s);
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error(),
            (StreamFailure{StreamFailureKind::Interrupted,
                           "display 7 did not appear in ScreenCaptureKit's list within 3.0 s (display 7 is no longer "
                           "connected)"}));
  // About every 100 ms, the first try at once.
  EXPECT_GE(listings(), 2);
  EXPECT_LE(listings(), 31);
}

TEST_F(DisplaysTest, WaitingEndsAtOnceWithoutPermissionAndRetriesAnEndedStream) {
  fast_clock(20);
  change([](macsim::Control& c) { c.screen_recording = macsim::ScreenRecording::kDenied; });
  auto refused = wait_until_listed(1, 3s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, StreamFailureKind::PermissionWithdrawn);
  EXPECT_EQ(listings(), 1);

  change([](macsim::Control& c) {
    c.screen_recording = macsim::ScreenRecording::kGranted;
    c.listing.answer = macsim::ListingAnswer::kError;
    c.listing.error_code = -3817;
    c.listing.error_description = "stopped";
  });
  auto ended = wait_until_listed(1, 1500ms);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message,
            "display 1 did not appear in ScreenCaptureKit's list within 1.5 s (stopped "
            "(com.apple.ScreenCaptureKit.SCStreamErrorDomain -3817))");
  EXPECT_GE(listings(), 3);  // the refused try, then at least two of these
}

TEST_F(DisplaysTest, WaitingForAListedDisplayAnswersAtOnce) {
  auto found = wait_until_listed(2, 3s);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->id, 2u);
  EXPECT_EQ(listings(), 1);
}

}  // namespace
}  // namespace macos_host::apple::displays
