/*
 * Pins the wire form of the peer introduction, the authentication result, the name field they
 * share and the two-byte orientation choice. Golden tests compare encoded output with hand-written
 * hex and decode it again, so a changed field order, width or flag fails even if encoder and
 * decoder still agree with each other. Table tests feed malformed bytes and compare the exact
 * error, which also fixes the order in which a decoder checks its fields.
 */
#include "protocol/auth.hpp"

#include <gtest/gtest.h>

#include <string>

#include "protocol/orientation.hpp"
#include "protocol/testing/samples.hpp"

namespace protocol::auth {
namespace {

using protocol::testing::hex;
using E = ProtocolError;

TEST(PeerName, CheckTable) {
  struct Case {
    const char* what;
    std::string name;
    bool ok;
  };
  // The limit counts bytes, not characters: 64 pass and 65 fail. A hex escape runs on while hex
  // digits follow, so a new row must not put a digit or a letter from a to f straight after one;
  // here the i of iPad and the apostrophe end theirs.
  const Case cases[] = {
      {"64 bytes", std::string(64, 'a'), true},
      {"65 bytes", std::string(65, 'a'), false},
      {"empty", "", false},
      {"a tab", "Anna\tiPad", false},
      {"DEL", "Anna\x7fiPad", false},
      {"U+0085 (a C1 control)", "Anna\xc2\x85iPad", false},
      {"raw byte 133 (not UTF-8)", "Anna\x85iPad", false},
      {"\xc3\xa9 (e acute)", "Ren\xc3\xa9's iPad", true},
      {"an emoji", "iPad \xf0\x9f\x8e\xa8", true},
      {"an overlong slash", "a\xc0\xaf", false},
      {"a surrogate", "a\xed\xa0\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = check_peer_name(c.name, "device name");
    EXPECT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error(), E::invalid_field("device name"));
    }
    base::Bytes out;
    // The encoder must accept just the names that the checker accepts, and a refused name must
    // leave the buffer empty, without even a length byte.
    EXPECT_EQ(push_name(c.name, "host name", out).ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    // A fatal check, because the next line indexes the first byte. The encoding is one length byte
    // plus the name, so the 64-byte name takes 65 bytes.
    ASSERT_EQ(out.size(), c.name.size() + 1);
    EXPECT_EQ(out[0], c.name.size());
    base::ByteReader in(out);
    auto back = read_name(in, "host name");
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.name);
  }
}

TEST(PeerName, ReadTable) {
  struct Case {
    const char* what;
    const char* bytes;
    std::optional<E> error;
  };
  // Length 65 (hex 41) has no bytes after it and is still an invalid field, not a truncated one:
  // the length is judged before the name is read. Length 10 is in range, so its nine bytes do give
  // truncated.
  const Case cases[] = {
      {"no length byte", "", E::truncated()},
      {"length 0", "00", E::invalid_field("device name")},
      {"length 65", "41", E::invalid_field("device name")},
      {"length 10 with 9 bytes", "0a 414243444546474849", E::truncated()},
      {"3 bytes not UTF-8", "03 ff fe fd", E::invalid_field("device name")},
      {"3 good bytes", "03 414243", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const base::Bytes bytes = hex(c.bytes);
    base::ByteReader in(bytes);
    auto r = read_name(in, "device name");
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_EQ(*r, "ABC");
    }
  }
}

TEST(Introduce, GoldenBytesPerMethod) {
  // The id bytes all differ, so a swapped byte order would show in the hex.
  Introduce code{0x0102030405060708, true, PairingMethod::Code, {}, "Tab"};
  code.spake2_message.fill(0x5a);
  base::Bytes out;
  ASSERT_TRUE(encode_introduce(code, out).ok());
  std::string expected = "0102030405060708 | 03 |";  // id | method 1 x 2 + paired
  // The SPAKE2 message is 33 bytes with no length before it; the method in the flags tells the
  // decoder that it is there.
  for (int i = 0; i < 33; ++i) expected += "5a";
  expected += "| 03 546162";  // "Tab"
  EXPECT_EQ(out, hex(expected));
  base::ByteReader in(out);
  auto back = decode_introduce(in);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, code);

  // Method 2 x 2 + 0 for not paired gives flags 04, and the name follows at once.
  const Introduce without{7, false, PairingMethod::WithoutCode, {}, "Tab"};
  out.clear();
  ASSERT_TRUE(encode_introduce(without, out).ok());
  EXPECT_EQ(out, hex("0000000000000007 | 04 | 03 546162"));  // no SPAKE2 message
}

TEST(Introduce, DecodeTable) {
  struct Case {
    const char* what;
    std::string body;
    std::optional<E> error;
  };
  // 66 hex digits make the 33 bytes of a SPAKE2 message.
  const std::string spake(66, '1');
  // Bit 0 is the paired flag and the method sits in the two bits above it, so 6 is method 3 and 8
  // sets a bit outside both. Flags 3 without the message leave four bytes where 33 are needed,
  // hence truncated and not a name error.
  const Case cases[] = {
      {"flags 6 (method 3)", "0000000000000001 06 03 414243", E::invalid_field("pairing method")},
      {"flags 8", "0000000000000001 08 03 414243", E::invalid_field("introduce flags")},
      {"flags 3 needs the SPAKE2 message", "0000000000000001 03 03 414243", E::truncated()},
      {"flags 3 with the message", "0000000000000001 03" + spake + "03 414243", std::nullopt},
      {"flags 1 (paired, no pairing)", "0000000000000001 01 03 414243", std::nullopt},
      {"short id", "00000000000001", E::truncated()},
      {"bad device name", "0000000000000001 00 02 0909", E::invalid_field("device name")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const base::Bytes bytes = hex(c.body);
    base::ByteReader in(bytes);
    auto r = decode_introduce(in);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r.ok()) << r.error();
    }
  }
}

TEST(AuthResult, GoldenBytesAndTable) {
  const AuthResult result{AuthStatus::WrongCode, true, 0x1122334455667788, "Mac"};
  base::Bytes out;
  ASSERT_TRUE(encode_auth_result(result, out).ok());
  EXPECT_EQ(out, hex("03 | 01 | 1122334455667788 | 03 4d6163"));  // WrongCode + 1 | flag | id | "Mac"
  base::ByteReader in(out);
  auto back = decode_auth_result(in);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, result);

  struct Case {
    const char* what;
    const char* body;
    E error;
  };
  // The four statuses travel as 1 to 4, so 0 and 5 fall just outside.
  const Case cases[] = {
      {"status 5", "05 00 1122334455667788 03 4d6163", E::invalid_field("auth status")},
      {"status 0", "00 00 1122334455667788 03 4d6163", E::invalid_field("auth status")},
      {"flags 2", "01 02 1122334455667788 03 4d6163", E::invalid_field("auth flags")},
      {"short host id", "01 00 11223344", E::truncated()},
      {"host name with a newline", "01 00 1122334455667788 02 4d0a", E::invalid_field("host name")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const base::Bytes bytes = hex(c.body);
    base::ByteReader r(bytes);
    // Each row is a failing body, so error() is read without testing ok() first; a valid body does
    // not belong in this table.
    EXPECT_EQ(decode_auth_result(r).error(), c.error);
  }
}

TEST(AuthEncoders, BadNameWritesNothing) {
  // The 0xee byte plays the part of data already in the buffer. Both encoders must refuse the name
  // before they append, or an id, flags or status would be left behind it.
  base::Bytes out = {0xee};
  EXPECT_EQ(encode_introduce({1, false, PairingMethod::NoPairing, {}, std::string(65, 'x')}, out)
                .error(),
            E::invalid_field("device name"));
  EXPECT_EQ(encode_auth_result({AuthStatus::Accepted, false, 1, "a\x01"}, out).error(),
            E::invalid_field("host name"));
  EXPECT_EQ(out, base::Bytes{0xee});
}

TEST(AuthStatus, DebugTexts) {
  EXPECT_EQ(to_string(AuthStatus::Accepted), "Accepted");
  EXPECT_EQ(to_string(AuthStatus::PairingRequired), "PairingRequired");
  EXPECT_EQ(to_string(AuthStatus::WrongCode), "WrongCode");
  EXPECT_EQ(to_string(AuthStatus::PairingClosed), "PairingClosed");
}

TEST(OrientationChoice, DecodeTable) {
  using orientation::Orientation;
  struct Case {
    const char* what;
    const char* bytes;
    std::optional<orientation::OrientationChoice> choice;
    std::optional<E> error;
  };
  // 03 alone gives an orientation error while 01 alone gives truncated, so the first byte is
  // judged before the second is read.
  const Case cases[] = {
      {"portrait following rotation", "02 01", {{Orientation::Portrait, true}}, std::nullopt},
      {"landscape fixed", "01 00", {{Orientation::Landscape, false}}, std::nullopt},
      {"orientation 3", "03 00", std::nullopt, E::invalid_field("orientation")},
      {"orientation 0", "00 00", std::nullopt, E::invalid_field("orientation")},
      {"flags 2", "01 02", std::nullopt, E::invalid_field("orientation flags")},
      {"one byte", "01", std::nullopt, E::truncated()},
      {"bad orientation before missing flags", "03", std::nullopt, E::invalid_field("orientation")},
      {"nothing", "", std::nullopt, E::truncated()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const base::Bytes bytes = hex(c.bytes);
    base::ByteReader in(bytes);
    auto r = orientation::decode_choice(in);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, *c.choice);
    base::Bytes out;
    orientation::encode_choice(*r, out);
    // Encoding the decoded choice must give back the same bytes, so the decoder accepts no row
    // that the encoder would have written differently.
    EXPECT_EQ(out, bytes);
  }
}

}  // namespace
}  // namespace protocol::auth
