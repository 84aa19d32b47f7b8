/*
 * Runs both sides of the SPAKE2 exchange, or one side against a crafted message, and compares the
 * results as hex text. The vector table feeds run(), which builds sides A and B from deterministic
 * scalars and crosses their messages; one test holds its result to recorded values, another to the
 * Python library run live. The refusal tests hand finish() altered, malformed or reflected
 * messages and expect no key. A Spake2 object may be finished only once, so each crafted message
 * gets a new host.
 */
#include "transport/secure/detail/spake2.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <sstream>
#include <string>

#include "base/hex.hpp"
#include "transport/testing/pairing.hpp"
#include "transport/testing/python_peer.hpp"

namespace transport::secure::detail::spake2 {
namespace {

// EXPECT_TRUE records a malformed literal and goes on, so the fallback to empty bytes avoids
// reading an absent value.
base::Bytes unhex(std::string_view text) {
  auto bytes = base::from_hex(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(base::Bytes{});
}

std::string hex(base::ByteSpan bytes) { return base::to_hex(bytes); }

// Messages and key of one exchange between sides seeded "A" and "B" with the
// reference library's deterministic source.
struct Vector {
  const char* name;
  std::string_view password;
  std::string_view id_a;
  std::string_view id_b;
  // 66 hex digits: the side byte (41 for A, 42 for B), then the 32-byte point.
  std::string_view message_a;
  std::string_view message_b;
  std::string_view key;
};

const Vector kVectors[] = {
    // The reference library's own published vector (empty identities).
    {"library_vector", "password", "", "",
     "416fc960df73c9cf8ed7198b0c9534e2e96a5984bfc5edc023fd24dacf371f2af9",
     "42354e97b88406922b1df4bea1d7870f17aed3dba7c720b313edae315b00959309",
     "a480bca13fa04464bb644f10e340125e96c9494f7399fef7c2bda67eb0fdf06d"},
    // Our identities and a six-digit code, recorded from the reference library.
    {"sidewell_identities", "402917", "sidewell device", "sidewell host",
     "4185dc463b23ac9317778e8835d1083244cd9273ccb5a645493073baa466fbf820",
     "42fcf758bf9515b4056e1f237ee958a80bc2584f8a9bcae318c7bc8baab24d55f0",
     "630be2e32e572efe999a8838120de882dad8a8d518b1d438f2a76b04088e371e"},
};

struct Exchange {
  std::string message_a;
  std::string message_b;
  // Stays empty when finish() gave no key, so a refused exchange shows up as a mismatch with the
  // expected 64 digits.
  std::string key_a;
  std::string key_b;
};

// Both sides take id_a and id_b in the same order, because the transcript hashes A's identity
// first whichever side computes it. Swapping them for B would give two different keys.
Exchange run(const Vector& v) {
  Spake2 a(Side::A, base::as_bytes(v.password), base::as_bytes(v.id_a), base::as_bytes(v.id_b),
           testing::library_prg("A"));
  Spake2 b(Side::B, base::as_bytes(v.password), base::as_bytes(v.id_a), base::as_bytes(v.id_b),
           testing::library_prg("B"));
  Exchange out{hex(a.message()), hex(b.message()), "", ""};
  auto key_a = a.finish(b.message());
  // finish() wipes the scalar but leaves the message alone, so a.message() is still good after a
  // has finished.
  auto key_b = b.finish(a.message());
  if (key_a) out.key_a = hex(key_a->span());
  if (key_b) out.key_b = hex(key_b->span());
  return out;
}

TEST(Spake2, MatchesTheReferenceVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    const Exchange got = run(v);
    EXPECT_EQ(got.message_a, v.message_a);
    EXPECT_EQ(got.message_b, v.message_b);
    EXPECT_EQ(got.key_a, v.key);
    EXPECT_EQ(got.key_b, v.key);
  }
}

TEST(Spake2, PasswordScalarMatchesTheReferenceVectors) {
  struct Case {
    const char* name;
    // Hex, because the second password holds a zero byte, where a string_view made from a plain
    // literal would end.
    std::string_view password_hex;
    std::string_view scalar_hex;
  };
  const Case kCases[] = {
      {"ascii", "7077", "cf090b60384cb818b12c8d972dfbaf910c0c7295c5cfe560e508f5f062f3960f"},
      {"non_ascii_bytes", "0001feff", "e86622bb57ea0f6f9f963354f2973a43a9e981901a478e6478682374441b0c04"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The scalar is compared as little-endian bytes, so the last byte is the highest. It is 0f and
    // 04 in the two cases, below the 0x10 that tops the group order.
    EXPECT_EQ(hex(password_scalar(unhex(c.password_hex)).span()), c.scalar_hex);
  }
}

// The reference library regenerates the same vectors live, so the recorded
// ones above are its own output and not a copy of ours.
TEST(Spake2, ReferenceLibraryAgreesLive) {
  if (!testing::PythonPeer::has_module(SIDEWELL_PYTHON, "spake2.test.common"))
    GTEST_SKIP() << SIDEWELL_PYTHON << " cannot import spake2 (apt-get install python3-spake2)";
  const std::string script = std::string(SIDEWELL_SOURCE_DIR) + "/libs/transport/testing/spake2_peer.py";
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    auto out = testing::run_python(SIDEWELL_PYTHON, script,
                                   {"vector", std::string(v.password), std::string(v.id_a), std::string(v.id_b)});
    // Must stop the test here, since the output is dereferenced below.
    ASSERT_TRUE(out.has_value());
    const Exchange ours = run(v);
    // The script prints message A, message B and one key, each ended by a newline. Side B's key is
    // held to the same value by the recorded-vector test.
    EXPECT_EQ(*out, ours.message_a + "\n" + ours.message_b + "\n" + ours.key_a + "\n");
  }
}

// A message with side byte 'A' carrying the given point bytes.
base::Bytes from_a(std::string_view point_hex) {
  base::Bytes m{kSideA};
  const base::Bytes point = unhex(point_hex);
  m.insert(m.end(), point.begin(), point.end());
  return m;
}

// A valid point of the main subgroup plus a point of order 2.
base::Bytes torsion_point_message() {
  Point base_point{};
  Point order_two{};
  // p - 1 in little-endian, with p = 2^255 - 19. That is y = -1, the point (0, -1), which doubles
  // to the identity.
  const base::Bytes two = unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  std::copy(two.begin(), two.end(), order_two.begin());
  const std::uint8_t one[32] = {1};
  EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(base_point.data(), one), 0);
  Point sum{};
  // The addition accepts any point on the curve, so it succeeds. The sum is canonically encoded
  // and not of small order, which leaves the subgroup check as the one that must refuse it.
  EXPECT_EQ(crypto_core_ed25519_add(sum.data(), base_point.data(), order_two.data()), 0);
  return from_a(hex(sum));
}

TEST(Spake2, RefusesBadDeviceMessages) {
  Spake2 device(Side::A, base::as_bytes("123456"), base::as_bytes("a"), base::as_bytes("b"));
  // The side-byte cases below keep this point intact, so the changed byte alone can cause their
  // refusal.
  base::Bytes good(device.message().begin(), device.message().end());
  base::Bytes wrong_side = good;
  wrong_side[0] = kSideB;
  base::Bytes unknown_side = good;
  unknown_side[0] = 0x53;

  struct Case {
    const char* name;
    base::Bytes message;
  };
  // The cases follow the order of checks in finish(): length (32, 34 and 0 bytes against 33), side
  // byte, then the point. Coordinates are little-endian, so p starts with ed; ee is p + 1, which
  // reduces to the identity's y = 1, and f0 is p + 3, which reduces to 3. The top bit of the last
  // byte is the sign of x.
  const Case kCases[] = {
      {"32_bytes", base::Bytes(good.begin(), good.end() - 1)},
      {"34_bytes", [&] { auto m = good; m.push_back(0); return m; }()},
      {"empty", {}},
      {"side_byte_of_b", wrong_side},
      {"unknown_side_byte", unknown_side},
      {"y_equal_to_p", from_a("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"y_p_plus_1_identity", from_a("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"y_p_plus_3_decodes_but_not_canonical",
       from_a("f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"identity", from_a("0100000000000000000000000000000000000000000000000000000000000000")},
      {"identity_with_sign_bit", from_a("0100000000000000000000000000000000000000000000000000000000000080")},
      {"order_2", from_a("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"order_4", from_a("0000000000000000000000000000000000000000000000000000000000000000")},
      {"order_8", from_a("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a")},
      {"order_8_other", from_a("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05")},
      {"torsion_component", torsion_point_message()},
      {"not_on_curve", from_a("0200000000000000000000000000000000000000000000000000000000000000")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A refused message also counts as the one permitted finish(), so a host shared between cases
    // would trip its check on the second.
    Spake2 host(Side::B, base::as_bytes("123456"), base::as_bytes("a"), base::as_bytes("b"));
    EXPECT_FALSE(host.finish(c.message).has_value());
  }
  // The same set-up accepts the unaltered message, which shows that the refusals above do not come
  // from the password or the identities.
  Spake2 host(Side::B, base::as_bytes("123456"), base::as_bytes("a"), base::as_bytes("b"));
  EXPECT_TRUE(host.finish(good).has_value()) << "the unaltered message is accepted";
}

TEST(Spake2, RefusesItsOwnPointReflected) {
  Spake2 host(Side::B, base::as_bytes("123456"), base::as_bytes("a"), base::as_bytes("b"),
              testing::library_prg("B"));
  base::Bytes reflected(host.message().begin(), host.message().end());
  // Without this change the side byte would already cause the refusal. With it, the message passes
  // the length, side and point checks and reaches the comparison with the host's own point.
  reflected[0] = kSideA;
  EXPECT_FALSE(host.finish(reflected).has_value());
}

TEST(Spake2, WrongPasswordGivesOtherKeys) {
  Spake2 a(Side::A, base::as_bytes("123456"), base::as_bytes("a"), base::as_bytes("b"));
  Spake2 b(Side::B, base::as_bytes("123457"), base::as_bytes("a"), base::as_bytes("b"));
  auto key_a = a.finish(b.message());
  auto key_b = b.finish(a.message());
  // A wrong password is not visible to finish(): both sides get a key, and only comparing the keys
  // reveals the difference.
  ASSERT_TRUE(key_a && key_b);
  EXPECT_NE(hex(key_a->span()), hex(key_b->span()));
}

}  // namespace
}  // namespace transport::secure::detail::spake2
