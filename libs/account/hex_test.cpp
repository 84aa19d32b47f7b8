/*
 * Checks that bytes become lower-case hex pairs in order and that none give "".
 */
#include "account/hex.hpp"

#include <gtest/gtest.h>

namespace account {
namespace {

TEST(HexTest, TwoLowerCaseDigitsAByteLeadingZerosKept) {
  const base::Bytes bytes{0x00, 0x0f, 0xab, 0xff, 0x10};
  EXPECT_EQ(hex(bytes), "000fabff10");
  EXPECT_EQ(hex({}), "");
}

}  // namespace
}  // namespace account
