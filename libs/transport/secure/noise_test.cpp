/*
 * Replays published Noise XX vectors through a real initiator and responder, then checks suite
 * parsing, nonce layout and the refusal of bad messages. The vector test reads key=value entries
 * from a text file, builds both sides with fixed ephemeral keys and feeds each message one side
 * writes to the other. After the handshake it encrypts the two transport messages with the raw
 * split keys. The refusal test builds a new pair of handshakes for each case, because a failed
 * read leaves a handshake unusable.
 */
#include "transport/secure/noise.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "base/hex.hpp"

namespace transport::secure::noise {
namespace {

using Entry = std::map<std::string, std::string>;

// The published entries, as key=value blocks separated by blank lines.
std::vector<Entry> load_vectors() {
  // A file that cannot be opened yields no lines and so an empty list, which the entry count check
  // in the vector test turns into a failure.
  std::ifstream in(std::string(SIDEWELL_SOURCE_DIR) + "/libs/transport/secure/testdata/noise_xx_vectors.txt");
  std::vector<Entry> entries;
  Entry current;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("#")) continue;
    if (line.empty()) {
      // Several blank lines in a row add no empty entries. The clear below puts the moved-from map
      // back into a known empty state.
      if (!current.empty()) entries.push_back(std::move(current));
      current.clear();
      continue;
    }
    auto eq = line.find('=');
    current[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // The last block needs no blank line after it.
  if (!current.empty()) entries.push_back(std::move(current));
  return entries;
}

std::array<std::uint8_t, 32> key(const std::string& text) {
  base::Bytes b = base::from_hex(text).value();
  std::array<std::uint8_t, 32> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

// Gives the public key for a hex secret, so that the vectors' static secrets can be compared with
// what each side learned about the other.
std::optional<PublicBytes> x25519_base_of(const std::string& secret) {
  return detail::x25519_base(key(secret));
}

TEST(Noise, ReplaysThePublishedXxVectorsByteForByte) {
  std::vector<Entry> entries = load_vectors();
  ASSERT_EQ(entries.size(), 4u);
  for (Entry& v : entries) {
    SCOPED_TRACE(v["prologue"] + "/" + v["msg_0_payload"]);
    auto params = parse(v["handshake"]);
    ASSERT_TRUE(params);
    base::Bytes prologue = base::from_hex(v["prologue"]).value();
    // With the ephemeral key fixed, the handshake has no random input left, so its messages can be
    // compared byte for byte.
    auto i = Builder(*params)
                 .local_private_key(key(v["init_static"]))
                 .prologue(prologue)
                 .fixed_ephemeral(key(v["gen_init_ephemeral"]))
                 .build_initiator();
    auto r = Builder(*params)
                 .local_private_key(key(v["resp_static"]))
                 .prologue(prologue)
                 .fixed_ephemeral(key(v["gen_resp_ephemeral"]))
                 .build_responder();
    ASSERT_TRUE(i.ok() && r.ok());
    for (int m = 0; m < 3; ++m) {
      std::string n = "msg_" + std::to_string(m);
      // The initiator writes messages 0 and 2, the responder message 1.
      HandshakeState& writer = m % 2 == 0 ? *i : *r;
      HandshakeState& reader = m % 2 == 0 ? *r : *i;
      base::Bytes payload = base::from_hex(v[n + "_payload"]).value();
      base::Bytes message;
      ASSERT_TRUE(writer.write_message(payload, message).ok());
      EXPECT_EQ(base::to_hex(message), v[n + "_ciphertext"]) << n;
      auto read = reader.read_message(message);
      ASSERT_TRUE(read.ok()) << n;
      EXPECT_EQ(*read, payload);
    }
    ASSERT_TRUE(i->is_finished() && r->is_finished());
    // Equal hashes show that both sides processed the same transcript. Pairing relies on this
    // value as its salt.
    EXPECT_EQ(i->handshake_hash(), r->handshake_hash());
    EXPECT_EQ(i->remote_static(), x25519_base_of(v["resp_static"]));
    EXPECT_EQ(r->remote_static(), x25519_base_of(v["init_static"]));

    // The first split key carries msg_3 (initiator to responder), the
    // second msg_4, each with Noise nonce 0.
    auto split = i->raw_split();
    auto r_split = r->raw_split();
    EXPECT_TRUE(std::equal(split.data(), split.data() + 64, r_split.data()));
    for (int m = 3; m < 5; ++m) {
      std::string n = "msg_" + std::to_string(m);
      // A new cipher state for each message starts the nonce at 0 again. For m = 3 the key is
      // bytes 0 to 31 of the split, for m = 4 bytes 32 to 63.
      CipherState cs;
      cs.initialize_key(std::span<const std::uint8_t, 32>(split.data() + (m == 3 ? 0 : 32), 32));
      base::Bytes out;
      ASSERT_TRUE(cs.encrypt_with_ad({}, base::from_hex(v[n + "_payload"]).value(), out));
      EXPECT_EQ(base::to_hex(out), v[n + "_ciphertext"]) << n;
    }
  }
}

TEST(Noise, ParsesOnlyTheSuiteItRuns) {
  EXPECT_TRUE(parse("Noise_XX_25519_ChaChaPoly_BLAKE2s"));
  // Each refused name departs from the accepted one in the cipher and hash, the pattern, a psk
  // modifier, the curve, the hash alone or the missing prefix; the last is empty.
  for (const char* name : {"Noise_XX_25519_AESGCM_SHA256", "Noise_IK_25519_ChaChaPoly_BLAKE2s",
                           "Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s", "Noise_XX_448_ChaChaPoly_BLAKE2s",
                           "Noise_XX_25519_ChaChaPoly_BLAKE2b", "XX_25519_ChaChaPoly_BLAKE2s", ""})
    EXPECT_FALSE(parse(name)) << name;
}

TEST(Noise, TheNonceIsLittleEndian) {
  // Four zero bytes come first, then the counter in eight bytes with the lowest first: 0x0102
  // becomes 02 01 and six zeros.
  EXPECT_EQ(base::to_hex(cipher_nonce(0x0102)), "000000000201000000000000");
}

TEST(Noise, RefusesOutOfTurnTamperedAndShortMessages) {
  auto params = *parse("Noise_XX_25519_ChaChaPoly_BLAKE2s");
  std::array<std::uint8_t, 32> si{1}, sr{2};
  auto fresh = [&] {
    return std::pair{*Builder(params).local_private_key(si).build_initiator(),
                     *Builder(params).local_private_key(sr).build_responder()};
  };
  {
    auto [i, r] = fresh();
    base::Bytes out;
    EXPECT_EQ(r.write_message({}, out).error(), Error::kNotYourTurn);
    // The message is empty here too, so this also pins that the turn is checked before the length.
    EXPECT_EQ(i.read_message(out).error(), Error::kNotYourTurn);
  }
  {
    auto [i, r] = fresh();
    base::Bytes m1, m2;
    ASSERT_TRUE(i.write_message({}, m1).ok());
    // The first XX message starts with a 32-byte ephemeral key, so 31 bytes cannot hold it.
    EXPECT_EQ(r.read_message(base::ByteSpan(m1).first(31)).error(), Error::kTooShort);
    // Noise allows no second try after a failure.
    EXPECT_EQ(r.read_message(m1).error(), Error::kBroken);
  }
  {
    auto [i, r] = fresh();
    base::Bytes m1, m2;
    ASSERT_TRUE(i.write_message({}, m1).ok());
    ASSERT_TRUE(r.read_message(m1).ok());
    ASSERT_TRUE(r.write_message({}, m2).ok());
    // The second message holds 32 bytes of ephemeral key, then the static key with its tag in
    // bytes 32 to 79, so byte 40 breaks that tag.
    m2[40] ^= 1;  // inside the encrypted static key
    EXPECT_EQ(i.read_message(m2).error(), Error::kDecrypt);
    EXPECT_FALSE(i.is_finished());
  }
  EXPECT_EQ(Builder(params).build_responder().error(), Error::kMissingKey);
}

}  // namespace
}  // namespace transport::secure::noise
