#include "macos_host/error.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace macos_host::error {
namespace {

TEST(HostError, Texts) {
  const auto address = *transport::net::SocketAddr::parse("[::1]:47800");
  struct Case {
    const char* name;
    HostError error;
    HostError::Kind kind;
    std::string text;
  };
  const Case kCases[] = {
      {"no such display", HostError::no_such_display(3, 2), HostError::Kind::NoSuchDisplay,
       "there is no display 3: this Mac has 2 (see `macos-host list-displays`)"},
      {"no display at all", HostError::no_such_display(0, 0), HostError::Kind::NoSuchDisplay,
       "there is no display 0: this Mac has 0 (see `macos-host list-displays`)"},
      {"no hardware encoder", HostError::no_hardware_encoder("HEVC session refused (-12902)"),
       HostError::Kind::NoHardwareEncoder, "no hardware encoder: HEVC session refused (-12902)"},
      {"listen", HostError::listen(address, "Address already in use"), HostError::Kind::Listen,
       "cannot listen on [::1]:47800: Address already in use"},
      {"screen capture", HostError::screen_capture_not_allowed("the user declined"),
       HostError::Kind::ScreenCaptureNotAllowed,
       "screen capture is not allowed (the user declined). Open System Settings > Privacy & Security > "
       "Screen & System Audio Recording, allow the app this host runs in (Terminal, iTerm, your IDE), quit "
       "that app completely and start it again"},
      {"other is its text alone", HostError::other("session 7: the video channel was lost"),
       HostError::Kind::Other, "session 7: the video channel was lost"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.name;
    EXPECT_EQ(c.error.text(), c.text) << c.name;
    std::ostringstream printed;
    printed << c.error;
    EXPECT_EQ(printed.str(), c.text) << c.name;
  }
  const auto display = HostError::no_such_display(3, 2);
  EXPECT_EQ(display.index(), 3u);
  EXPECT_EQ(display.display_count(), 2u);
  EXPECT_EQ(HostError::listen(address, "x").address(), address);
  EXPECT_NE(HostError::other("a"), HostError::no_hardware_encoder("a"));
}

}  // namespace
}  // namespace macos_host::error
