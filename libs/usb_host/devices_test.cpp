/*
 * Checks classification, listing identities, labels and phone matching against fixed tables, then
 * follows one listed device through usb::Listed. The table tests put the case into the failure
 * message, so a failing row can be found. No bus or real device is needed, because the inputs are
 * plain values.
 */
#include "usb_host/devices.hpp"

#include <gtest/gtest.h>

#include "usb_host/usb.hpp"

namespace usb_host::devices {
namespace {

TEST(Classification, FirstRuleThatHolds) {
  const InterfaceClass adb{0xFF, 0x42, 0x01};
  const InterfaceClass still{0x06, 0x01, 0x01};
  const InterfaceClass vendor{0xFF, 0xFF, 0x00};
  struct Case {
    const char* name;
    std::uint16_t vendor;
    std::uint16_t product;
    std::vector<InterfaceClass> interfaces;
    DeviceKind want;
  };
  // The rows around 0x2D02 pin the edge of the accessory range: that id counts as Android only
  // when an ADB interface is present. The two still-image rows differ in whether the vendor is in
  // the table.
  const Case kCases[] = {
      {"accessory", 0x18D1, 0x2D00, {}, DeviceKind::Accessory},
      {"accessory with adb", 0x18D1, 0x2D01, {vendor, adb}, DeviceKind::Accessory},
      {"next product is no accessory", 0x18D1, 0x2D02, {vendor}, DeviceKind::Other},
      {"next product with adb", 0x18D1, 0x2D02, {adb}, DeviceKind::Android},
      {"adb from any vendor", 0x1234, 0x0001, {vendor, adb}, DeviceKind::Android},
      {"android vendor with still image", 0x04E8, 0x6860, {still}, DeviceKind::Android},
      {"other vendor with still image", 0x04A9, 0x3218, {still}, DeviceKind::Other},
      {"android vendor without either", 0x04E8, 0x6860, {vendor}, DeviceKind::Other},
  };
  for (const Case& c : kCases) EXPECT_EQ(classify(c.vendor, c.product, c.interfaces), c.want) << c.name;
}

TEST(Classification, TheTwentyNineAndroidVendors) {
  int count = 0;
  // Walking all 65,536 ids through the search also exposes a badly sorted table, as entries the
  // search misses lower the count. The counter is unsigned because a 16-bit one would wrap and
  // never pass 0xFFFF.
  for (unsigned v = 0; v <= 0xFFFF; ++v) count += is_android_vendor(static_cast<std::uint16_t>(v));
  EXPECT_EQ(count, 29);
  // The first and last entries of the table, where a search by halving has its edges.
  EXPECT_TRUE(is_android_vendor(0x0414));
  EXPECT_TRUE(is_android_vendor(0x339B));
  EXPECT_FALSE(is_android_vendor(0x05AC));
}

TEST(Identity, ByPortChainOrByDeviceId) {
  const std::uint8_t ports[] = {2, 1};
  const auto with_port = listing_identity(0x18D1, 0x4EE7, "1", ports, "1.5");
  EXPECT_EQ(with_port.identity, "18d1:4ee7@1:[2, 1]");
  EXPECT_EQ(with_port.location, "1:[2, 1]");
  // With no ports the device id takes their place after a '#', and there is no location to match
  // on.
  const auto without = listing_identity(0x18D1, 0x2D01, "3", {}, "3.7");
  EXPECT_EQ(without.identity, "18d1:2d01#3.7");
  EXPECT_EQ(without.location, std::nullopt);
}

TEST(Identity, Labels) {
  // Each letter takes two bytes in UTF-8, so 40 of them make 80 bytes and the 64-byte cut keeps
  // 32.
  const auto e_acute = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "\xc3\xa9";
    return s;
  };
  struct Case {
    std::optional<std::string> manufacturer, product;
    std::string want;
  };
  // Each control character becomes one space, so "\r\n" leaves two inside a text and nothing at
  // its ends. The limit applies to each part before joining, which is why 70 letters shrink to 64
  // and " Phone" still follows.
  const Case kCases[] = {
      {std::nullopt, "  Pixel 7 \t", "Pixel 7"},
      {std::nullopt, std::nullopt, "USB device"},
      {"Google", "Pixel 7", "Google Pixel 7"},
      {" Google", std::nullopt, "Google"},
      // The device chooses these strings: nothing in them may steer a log line.
      {"Evil\x1b[2J", "Pad\r\nusb: forged line", "Evil [2J Pad  usb: forged line"},
      {"\x1b\r\n", "Pixel", "Pixel"},
      {"Tab\xff", std::nullopt, "Tab\xef\xbf\xbd"},
      {std::string(70, 'M'), "Phone", std::string(64, 'M') + " Phone"},
      {std::nullopt, e_acute(40), e_acute(32)},
      {std::nullopt, "a" + e_acute(40), "a" + e_acute(31)},  // 63 bytes: one more letter would end at 65
  };
  for (const Case& c : kCases) EXPECT_EQ(device_label(c.manufacturer, c.product), c.want) << c.want;
}

TEST(Identity, SamePhone) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  // Port-based identities hold no backslash, so they match only as a whole; sharing the port is
  // not enough. In the last row only one side has a backslash, so the tails are not compared.
  const Case kCases[] = {
      {R"(USB\VID_18D1&PID_4EE7\ABC)", R"(usb\vid_18d1&pid_2d01\abc)", true},
      {"18d1:4ee7@1:[2]", "18d1:2d01@1:[2]", false},
      {"18d1:4ee7@1:[2]", "18D1:4EE7@1:[2]", true},
      {R"(USB\VID_18D1&PID_4EE7\)", R"(USB\VID_18D1&PID_2D01\)", false},
      {R"(USB\A\ABC)", "ABC", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(same_phone(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(Identity, ListedNamesTheDeviceInEveryLine) {
  bus::DeviceInfo info;
  info.vendor_id = 0x04E8;
  info.product_id = 0x6860;
  info.bus_id = "2";
  info.port_chain = {4, 3};
  info.product = "Galaxy";
  // The surrounding white space must be gone from the listed serial.
  info.serial = " R58M \n";
  info.interfaces = {{0x06, 0x01, 0x01}};
  const auto listed = usb::Listed::create(info);
  EXPECT_EQ(listed.identity, "04e8:6860@2:[4, 3]");
  EXPECT_EQ(listed.text, "usb Galaxy (04e8:6860, bus 2 port [4, 3])");
  EXPECT_EQ(listed.serial, "R58M");
  EXPECT_EQ(listed.kind, DeviceKind::Android);
  EXPECT_EQ(listed.driver.text(), "a usable driver");
}

}  // namespace
}  // namespace usb_host::devices
