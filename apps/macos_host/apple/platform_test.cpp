/*
 * Opens the platform on a simulated Mac, one table row at a time. Each row restarts the Mac,
 * applies its change, creates a new platform and opens it in the row's mode. A row that opens is
 * checked for the running mode and a silent mirror watch, a row that fails for the kind of failure
 * and the start of its text.
 */
#include "macos_host/apple/platform.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "macos_host/apple/testing/apple_test.hpp"

namespace macos_host::apple::platform {
namespace {

using host_app::app::DisplayMode;
using host_app::app::OpenFailure;

class MacPlatformTest : public testing::AppleTest {};

TEST_F(MacPlatformTest, OpensByModeAndSaysWhyNotInItsOwnWords) {
  // A row sets either `opened` or `failure`. The loop branches on `opened` and reads `failure`
  // unchecked when it is empty.
  struct Case {
    const char* what;
    DisplayMode mode;
    std::function<void(macsim::Control&)> mac;
    std::optional<serve::Mode::Kind> opened;  // none: it fails
    std::optional<OpenFailure::Kind> failure;
    std::string text;  // the failure's text starts so
  };
  const auto no_classes = [](macsim::Control& c) { c.virtual_displays.available = false; };
  const Case cases[] = {
      {"extending", DisplayMode::Extend, {}, serve::Mode::Kind::Virtual, std::nullopt, ""},
      {"extending without the private classes", DisplayMode::Extend, no_classes, std::nullopt,
       OpenFailure::Kind::NoVirtualDisplays, "virtual displays are not available on this Mac (the private class "},
      {"mirroring never looks the classes up", DisplayMode::Mirror, no_classes, serve::Mode::Kind::Monitor,
       std::nullopt, ""},
      {"extending without Screen Recording", DisplayMode::Extend,
       [](macsim::Control& c) { c.screen_recording = macsim::ScreenRecording::kDenied; }, std::nullopt,
       OpenFailure::Kind::Failed, std::string(kScreenRecordingNeeded)},
      {"mirroring without an encoder", DisplayMode::Mirror,
       [](macsim::Control& c) { c.encoder.refuse_codecs = {"avc1", "hvc1"}; }, std::nullopt, OpenFailure::Kind::Failed,
       "no hardware encoder: "},
  };
  const std::filesystem::path metrics = std::filesystem::path(::testing::TempDir()) / "platform-metrics";
  for (const Case& c : cases) {
    // Comes before the row's change, so that a permission or class taken away by one row does not
    // reach the next.
    restart_mac();
    // Calling an empty std::function throws, and the first row has no change to make.
    if (c.mac) change(c.mac);
    auto platform = MacPlatform::create(metrics);
    EXPECT_EQ(platform->args().metrics_dir, metrics);
    auto opened = platform->open(c.mode, transport::clock::MonotonicClock(),
                                 host_core::input::InputPolicy::create(host_core::input::InputMode::On));
    if (c.opened) {
      ASSERT_TRUE(opened.ok()) << c.what << ": " << opened.error().text;
      // The cast to a reference throws when the sessions are of another type, which fails the
      // test.
      auto& sessions = dynamic_cast<serve::Sessions&>(opened->sessions());
      EXPECT_EQ(sessions.mode_kind(), *c.opened) << c.what;
      ASSERT_TRUE(opened->mirror_watch()) << c.what;
      // The watch stays silent even when mirroring without the classes: it reports giving up
      // virtual displays, not their absence.
      EXPECT_EQ(opened->mirror_watch()(), std::nullopt) << c.what;
    } else {
      ASSERT_FALSE(opened.ok()) << c.what;
      EXPECT_EQ(opened.error().kind, *c.failure) << c.what;
      EXPECT_TRUE(opened.error().text.starts_with(c.text)) << c.what << ": " << opened.error().text;
    }
  }
}

}  // namespace
}  // namespace macos_host::apple::platform
