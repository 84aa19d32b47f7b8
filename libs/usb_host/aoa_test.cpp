#include "usb_host/aoa.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace usb_host::aoa {
namespace {

// One recorded request, in either direction. Fields that do not apply stay at zero or empty, so a
// whole sequence can be compared with one equality check.
struct Transfer {
  bool in = false;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::uint16_t length = 0;  // asked for (in)
  base::Bytes data;          // sent (out)
  bool operator==(const Transfer&) const = default;
};

// Records every transfer; answers the protocol request with `answer` and
// fails the nth OUT transfer (1-based) when asked to.
class Recording final : public ControlTransfer {
 public:
  explicit Recording(base::Bytes answer) : answer_(std::move(answer)) {}
  base::Result<base::Bytes, std::string> vendor_in(std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                                   std::uint16_t length) override {
    sent.push_back({true, request, value, index, length, {}});
    // Returned whatever length was asked for, which lets a test supply an answer that is too short
    // or too long.
    return answer_;
  }
  base::Result<void, std::string> vendor_out(std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                             base::ByteSpan data) override {
    // Copies the bytes, since the span refers to the caller's buffer. Recording before the failure
    // check means a failed transfer is counted too.
    sent.push_back({false, request, value, index, 0, base::Bytes(data.begin(), data.end())});
    // The count goes up on each call, and an unset fail_out equals no number, so by default
    // nothing fails.
    if (++outs_ == fail_out) return base::Err{std::string("Pipe error")};
    return base::ok;
  }

  std::vector<Transfer> sent;
  std::optional<int> fail_out;

 private:
  base::Bytes answer_;
  int outs_ = 0;
};

// The bytes a string should have on the wire: its text and one zero byte.
base::Bytes z(std::string_view text) {
  base::Bytes b(text.begin(), text.end());
  b.push_back(0);
  return b;
}

TEST(AccessorySwitch, ProtocolTwoGetsTheEightRequestsOfTheHandshake) {
  Recording control({0x02, 0x00});
  const auto version = switch_to_accessory(control, AccessoryStrings::sidewell(0x1234));
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(*version, 2);
  // Rows read as direction, request, value, index, length asked for, data. The request numbers are
  // written out rather than taken from the constants, so a changed constant fails here.
  const std::vector<Transfer> want = {
      {true, 51, 0, 0, 2, {}},
      {false, 52, 0, 0, 0, z("Merrowby")},
      {false, 52, 0, 1, 0, z("Sidewell")},
      {false, 52, 0, 2, 0, z("KIVORA: use this device as a display for your computer")},
      {false, 52, 0, 3, 0, z("1")},
      {false, 52, 0, 4, 0, {0x00}},                 // the empty uri: one zero byte
      {false, 52, 0, 5, 0, z("0000000000001234")},  // 17 bytes
      {false, 53, 0, 0, 0, {}},
  };
  EXPECT_EQ(control.sent, want);
}

TEST(AccessorySwitch, AnswersToTheProtocolRequest) {
  struct Case {
    const char* name;
    base::Bytes answer;
    std::optional<std::uint16_t> version;
    std::string error;
    std::size_t transfers;
  };
  // A usable version leads to all 8 transfers; the other answers stop after 1. The bytes 0x00,
  // 0x01 give 0 + 1 * 256 = 256, which would be 1 if the byte order were swapped.
  const Case kCases[] = {
      {"version one", {0x01, 0x00}, 1, "", 8},
      {"little-endian", {0x00, 0x01}, 256, "", 8},
      {"version zero", {0x00, 0x00}, std::nullopt, "the device does not support Android Open Accessory", 1},
      {"one byte", {0x02}, std::nullopt, "the device answered the protocol request with 1 bytes instead of 2", 1},
      {"three bytes",
       {0x02, 0x00, 0x00},
       std::nullopt,
       "the device answered the protocol request with 3 bytes instead of 2",
       1},
  };
  for (const Case& c : kCases) {
    Recording control(c.answer);
    const auto version = switch_to_accessory(control, AccessoryStrings::sidewell(1));
    if (c.version) {
      ASSERT_TRUE(version.ok()) << c.name;
      EXPECT_EQ(*version, *c.version) << c.name;
    } else {
      ASSERT_FALSE(version.ok()) << c.name;
      EXPECT_EQ(version.error().text(), c.error) << c.name;
    }
    EXPECT_EQ(control.sent.size(), c.transfers) << c.name;
  }
}

TEST(AccessorySwitch, StringsTheProtocolCannotCarrySendNothing) {
  struct Case {
    const char* name;
    void (*change)(AccessoryStrings&);
    std::optional<std::string> error;
  };
  // The two description rows sit on either side of the 255-byte limit. The model row passes its
  // length of 9 explicitly, because construction from a plain literal would stop at the embedded
  // zero and leave a valid "Side".
  const Case kCases[] = {
      {"description of 256 bytes", [](AccessoryStrings& s) { s.description = std::string(256, 'd'); },
       "accessory string Description cannot be sent"},
      {"description of 255 bytes", [](AccessoryStrings& s) { s.description = std::string(255, 'd'); }, std::nullopt},
      {"model with a zero byte", [](AccessoryStrings& s) { s.model = std::string("Side\0well", 9); },
       "accessory string Model cannot be sent"},
  };
  for (const Case& c : kCases) {
    AccessoryStrings strings = AccessoryStrings::sidewell(7);
    c.change(strings);
    Recording control({0x02, 0x00});
    const auto version = switch_to_accessory(control, strings);
    if (c.error) {
      ASSERT_FALSE(version.ok()) << c.name;
      EXPECT_EQ(version.error().text(), *c.error) << c.name;
      // The plan fails before the device is contacted, so not even the protocol request is
      // recorded.
      EXPECT_TRUE(control.sent.empty()) << c.name;
    } else {
      ASSERT_TRUE(version.ok()) << c.name;
      // Entry 3 is the description, after the protocol request, manufacturer and model; its 255
      // bytes and the terminator make 256.
      EXPECT_EQ(control.sent.at(3).data.size(), 256u) << c.name;
    }
  }
}

TEST(AccessorySwitch, AFailedStringStopsTheHandshake) {
  Recording control({0x02, 0x00});
  // Counts outgoing transfers only, so the third is the description, the fourth entry in sent.
  control.fail_out = 3;
  const auto version = switch_to_accessory(control, AccessoryStrings::sidewell(1));
  ASSERT_FALSE(version.ok());
  EXPECT_EQ(version.error(), AoaError::transfer("send string", "Pipe error"));
  EXPECT_EQ(version.error().text(), "send string failed: Pipe error");
  EXPECT_EQ(control.sent.size(), 4u);  // the protocol request and three strings
}

TEST(AccessorySwitch, PlanListsTheStepsInIndexOrder) {
  // The host id uses all 16 hex digits, so a dropped or reordered digit would show in the serial.
  const auto plan = handshake_plan(AccessoryStrings::sidewell(0xfedcba9876543210));
  ASSERT_TRUE(plan.ok());
  ASSERT_EQ(plan->size(), 8u);
  EXPECT_EQ(plan->front(), Step(GetProtocol{}));
  EXPECT_EQ(plan->at(6), Step(SendString{z("fedcba9876543210"), StringId::Serial}));
  EXPECT_EQ(plan->back(), Step(Start{}));
}

}  // namespace
}  // namespace usb_host::aoa
