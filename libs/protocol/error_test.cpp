/*
 * Fixes the exact wording of each error text and checks that two errors are equal only when their
 * kind and data agree.
 */
#include "protocol/error.hpp"

#include <gtest/gtest.h>

namespace protocol::error {
namespace {

TEST(ProtocolError, TextsWordForWord) {
  struct Case {
    ProtocolError error;
    const char* text;
  };
  // The version row names our own version, 6, so raising kProtocolVersion means changing this
  // text. Codes print as two hex digits, so 0 shows as 0x00.
  const Case cases[] = {
      {ProtocolError::truncated(), "message is truncated"},
      {ProtocolError::trailing_bytes(), "unexpected bytes after the end of the message"},
      {ProtocolError::too_long(4097, 4096), "length 4097 exceeds the maximum of 4096"},
      {ProtocolError::unknown_message(0x00), "unknown control message type 0x00"},
      {ProtocolError::unknown_message(0x21), "unknown control message type 0x21"},
      {ProtocolError::unknown_message(0xab), "unknown control message type 0xab"},
      {ProtocolError::unknown_datagram(0x0a), "unknown datagram kind 0x0a"},
      {ProtocolError::bad_magic(), "peer does not speak this protocol (bad magic)"},
      {ProtocolError::version_mismatch(5), "peer uses protocol version 5, this side uses 6"},
      {ProtocolError::invalid_field("display width"), "invalid value in field `display width`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    // Goes through the fmt formatter, which must give the same words as text().
    EXPECT_EQ(fmt::format("decode: {}", c.error), std::string("decode: ") + c.text);
  }
}

TEST(ProtocolError, EqualityTakesTheData) {
  EXPECT_EQ(ProtocolError::invalid_field("codec"), ProtocolError::invalid_field("codec"));
  EXPECT_NE(ProtocolError::invalid_field("codec"), ProtocolError::invalid_field("flags"));
  EXPECT_NE(ProtocolError::too_long(5, 4), ProtocolError::too_long(6, 4));
  // Both carry code 1, so only the kind tells them apart.
  EXPECT_NE(ProtocolError::unknown_message(1), ProtocolError::unknown_datagram(1));
}

}  // namespace
}  // namespace protocol::error
