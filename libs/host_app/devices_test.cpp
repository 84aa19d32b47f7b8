#include "host_app/devices.hpp"

#include <gtest/gtest.h>

namespace host_app::devices {
namespace {

TEST(LinkTest, WordsRoundTripAndOnlyExactWordsParse) {
  for (Link link : {Link::Wifi, Link::Usb, Link::Adb}) {
    EXPECT_EQ(link_from_word(link_word(link)), link);
  }
  EXPECT_EQ(link_word(Link::Adb), "adb");
  for (std::string_view word : {"", "WiFi", "wifi ", "USB", "bluetooth"}) {
    EXPECT_EQ(link_from_word(word), std::nullopt) << word;
  }
}

}  // namespace
}  // namespace host_app::devices
