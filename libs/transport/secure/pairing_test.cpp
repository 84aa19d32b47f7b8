/*
 * Tests pairing codes and the host's side of pairing, first alone, then against the device test
 * kit, over a sealed session and against a Python SPAKE2 peer. Most exchanges follow one path: the
 * device makes its message, the host answers with a message and a proof, the device finishes with
 * the handshake hash, and each side checks the other's proof. Wrong codes and differing hashes are
 * expected to get through the exchange and fail only at the proofs. Malformed messages must be
 * refused at once.
 */
#include "transport/secure/pairing.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>

#include "base/hex.hpp"
#include "transport/testing/pairing.hpp"
#include "transport/secure/store.hpp"
#include "transport/testing/device.hpp"
#include "transport/testing/memory.hpp"
#include "transport/testing/python_peer.hpp"
#include "transport/testing/vault.hpp"

namespace transport::secure::pairing {
namespace {

// Detects at compile time whether a type can be written to a stream, so giving the code an output
// operator breaks the build instead of a test run.
template <class T>
concept Streamable = requires(std::ostream& os, const T& t) { os << t; };

// A code can reach a log line only through digits() or display().
static_assert(!Streamable<PairingCode>);
static_assert(!fmt::is_formattable<PairingCode>::value);
// A copy would be one more place that holds the code.
static_assert(!std::is_copy_constructible_v<PairingCode>);

// Bad digits record a failure and yield a random code, so the test goes on without reading an
// empty optional. ASSERT_TRUE cannot be used here because it needs a function that returns void.
PairingCode code(std::string_view digits) {
  auto parsed = PairingCode::parse(digits);
  EXPECT_TRUE(parsed.has_value()) << digits;
  return parsed ? std::move(*parsed) : PairingCode::random();
}

// Two hashes made here are equal exactly when their fill bytes are, which lets a case describe its
// session with one number.
std::array<std::uint8_t, 32> hash_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> h{};
  h.fill(fill);
  return h;
}

TEST(PairingCode, ParsesWhatPeopleType) {
  struct Case {
    const char* name;
    std::string_view text;
    // Empty when the text must be refused.
    std::optional<std::string_view> digits;
  };
  // Only the space and '-' count as separators, so a tab or a full stop refuses the text. The last
  // two cases hold five ASCII digits and a sixth digit from another script in UTF-8, whose bytes
  // must not pass as a digit.
  const Case kCases[] = {
      {"plain", "123456", "123456"},
      {"space_after_third", "123 456", "123456"},
      {"dash_after_third", "123-456", "123456"},
      {"spaces_everywhere", " 1 2 3 4 5 6 ", "123456"},
      {"leading_zeros", "000042", "000042"},
      {"dashes_and_spaces", "-12 - 34-56-", "123456"},
      {"five_digits", "12345", std::nullopt},
      {"seven_digits", "1234567", std::nullopt},
      {"letter_among_digits", "123a56", std::nullopt},
      {"empty", "", std::nullopt},
      {"only_separators", " - ", std::nullopt},
      {"tab_separator", "123\t456", std::nullopt},
      {"punctuation", "123.456", std::nullopt},
      {"arabic_indic_digit", "12345\xd9\xa6", std::nullopt},
      {"fullwidth_digit", "12345\xef\xbc\x96", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = PairingCode::parse(c.text);
    // Stops the test on a mismatch, so that below both optionals are known to be filled or empty
    // together.
    ASSERT_EQ(parsed.has_value(), c.digits.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->digits(), *c.digits);
    }
  }
}

TEST(PairingCode, KeepsLeadingZerosInDigitsAndDisplay) {
  // 42 lies below the draw limit and is taken at once; the four leading zeros must survive as
  // digits.
  const PairingCode c = PairingCode::random([] { return 42U; });
  EXPECT_EQ(c.digits(), "000042");
  EXPECT_EQ(c.display(), "000 042");
}

TEST(PairingCode, DrawsAgainAtOrAboveTheLimit) {
  struct Case {
    const char* name;
    // The values the source hands out, in order; the case must use up all of them.
    std::vector<std::uint32_t> draws;
    std::string_view digits;
  };
  // The first two cases sit on either side of the limit: 4,293,999,999 is kept and leaves 999999,
  // while 4,294,000,000 is dropped and the next draw, 7, counts. In the third, two draws are
  // dropped before 1,000,123 leaves 000123.
  const Case kCases[] = {
      {"largest_accepted_draw", {4'293'999'999U}, "999999"},
      {"limit_is_drawn_again", {4'294'000'000U, 7U}, "000007"},
      {"top_values_drawn_again", {4'294'967'295U, 4'294'500'000U, 1'000'123U}, "000123"},
      {"reduced_modulo_a_million", {3'000'654'321U}, "654321"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::deque<std::uint32_t> draws(c.draws.begin(), c.draws.end());
    const PairingCode got = PairingCode::random([&] {
      EXPECT_FALSE(draws.empty()) << "drew more often than needed";
      // Zero is below the limit, so it ends the drawing loop after the failure is recorded;
      // reading the front of an empty queue would be undefined.
      if (draws.empty()) return 0U;
      const auto v = draws.front();
      draws.pop_front();
      return v;
    });
    EXPECT_EQ(got.digits(), c.digits);
    // Leftover draws would mean that a value the code should refuse was accepted.
    EXPECT_TRUE(draws.empty());
  }
}

// Checks only the form of codes from the system's random source. The even spread rests on the draw
// limit tested above.
TEST(PairingCode, RandomCodesAreSixDigits) {
  for (int i = 0; i < 200; ++i) {
    const std::string d = PairingCode::random().digits();
    ASSERT_EQ(d.size(), 6u);
    ASSERT_TRUE(PairingCode::parse(d).has_value()) << d;
  }
}

// All false means that the host refused the device's message.
struct Outcome {
  bool answered = false;
  bool device_accepts_host = false;
  bool host_accepts_device = false;
};

// Runs one complete exchange in memory. Each side gets its own code and its own hash, so a case
// can make either of them disagree.
Outcome pair(std::string_view host_code, std::string_view device_code,
             const std::array<std::uint8_t, 32>& host_hash, const std::array<std::uint8_t, 32>& device_hash) {
  testing::DevicePairing device(code(device_code));
  auto answer = HostPairing::answer(code(host_code), device.message(), host_hash);
  if (!answer) return {};
  Outcome out{true, false, false};
  // The device's proofs depend on the finished exchange, so a failure here leaves both verdicts
  // false but keeps the fact that the host answered.
  if (!device.finish(answer->message, device_hash)) return out;
  out.device_accepts_host = device.verify_host(answer->proof);
  out.host_accepts_device = answer->pairing.verify(device.proof());
  return out;
}

TEST(HostPairing, ProofsVerifyOnlyWithTheSameCodeAndHandshake) {
  struct Case {
    const char* name;
    std::string_view host_code;
    std::string_view device_code;
    std::uint8_t host_hash;
    std::uint8_t device_hash;
    bool verifies;
  };
  // In the last case the codes agree and so do the SPAKE2 keys, but the salts 1 and 2 give
  // different confirmation keys. This is what ties a pairing to one Noise session.
  const Case kCases[] = {
      {"same_code_same_session", "402917", "402917", 1, 1, true},
      {"wrong_code_on_the_device", "402917", "402918", 1, 1, false},
      {"wrong_code_on_the_host", "000000", "402917", 1, 1, false},
      {"other_noise_session", "402917", "402917", 1, 2, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome got = pair(c.host_code, c.device_code, hash_of(c.host_hash), hash_of(c.device_hash));
    // Holds for wrong codes too: the host cannot tell from the device's message whether the code
    // was right.
    EXPECT_TRUE(got.answered);
    EXPECT_EQ(got.device_accepts_host, c.verifies);
    EXPECT_EQ(got.host_accepts_device, c.verifies);
  }
}

TEST(HostPairing, HandshakeHashSaltsTheConfirmationKey) {
  // Same code and same messages on both sides; only the hash differs.
  const PairingCode c = code("123456");
  testing::DevicePairing device(c, testing::library_prg("A"));
  // Both answers use the same random source, seeded with "B", so the host's messages come out
  // equal and a difference in the proofs can come only from the hash.
  auto first = HostPairing::answer(c, device.message(), hash_of(1), testing::library_prg("B"));
  auto second = HostPairing::answer(c, device.message(), hash_of(2), testing::library_prg("B"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->message, second->message);
  EXPECT_NE(first->proof, second->proof);
  ASSERT_TRUE(device.finish(first->message, hash_of(1)));
  EXPECT_TRUE(first->pairing.verify(device.proof()));
  // The device finished with the first hash, so its proof must fail against the pairing salted
  // with the second.
  EXPECT_FALSE(second->pairing.verify(device.proof()));
}

TEST(HostPairing, RefusesBadMessagesAndProofs) {
  testing::DevicePairing device(code("123456"));
  const base::Bytes good(device.message().begin(), device.message().end());
  struct Case {
    const char* name;
    base::Bytes message;
  };
  // Returns a changed copy, so the good message stays intact for the exchange at the end.
  auto with = [&](std::size_t at, std::uint8_t v) {
    base::Bytes m = good;
    m[at] = v;
    return m;
  };
  // Has the right length and the device's side byte, so it passes the first checks. The remaining
  // 32 bytes encode the number 1, the identity point, which only the point check can refuse.
  base::Bytes identity(33, 0);
  identity[0] = 0x41;
  identity[1] = 1;
  // Two cases miss the length by one byte each way, one carries the host's side byte and one has
  // an unacceptable point.
  const Case kCases[] = {
      {"short", base::Bytes(good.begin(), good.end() - 1)},
      {"long", [&] { auto m = good; m.push_back(1); return m; }()},
      {"host_side_byte", with(0, 0x42)},
      {"identity_point", identity},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(HostPairing::answer(code("123456"), c.message, hash_of(0)).has_value());
  }
  // The unchanged message is accepted, which shows that the refusals above come from the changes
  // alone.
  auto answer = HostPairing::answer(code("123456"), good, hash_of(0));
  ASSERT_TRUE(answer);
  ASSERT_TRUE(device.finish(answer->message, hash_of(0)));
  const Proof right = device.proof();
  Proof flipped = right;
  // One bit in the last byte, so a comparison that stopped short of the end would let it through.
  flipped[31] ^= 1;
  EXPECT_FALSE(answer->pairing.verify(flipped));
  EXPECT_FALSE(answer->pairing.verify(base::ByteSpan(right).first(31)));
  EXPECT_FALSE(answer->pairing.verify({}));
  // The right proof still verifies after three refused ones, as checking a proof does not alter
  // the pairing.
  EXPECT_TRUE(answer->pairing.verify(right));
}

// Over a real Noise session: the handshake hash both ends hold salts the
// confirmation key, and the exchange's messages carry the proofs.
TEST(HostPairing, PairsOverASealedSession) {
  struct Case {
    const char* name;
    std::string_view typed;
    protocol::auth::AuthStatus status;
  };
  // The typed codes contain a space, which parsing skips. The wrong one differs from the shown
  // code in its last digit only.
  const Case kCases[] = {
      {"right_code", "246 810", protocol::auth::AuthStatus::Accepted},
      {"wrong_code", "246 811", protocol::auth::AuthStatus::WrongCode},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [host_end, device_end] = testing::MemoryControl::pair();
    const keys::Identity host_id = keys::Identity::generate();
    const keys::Identity device_id = keys::Identity::generate();
    // The two ends wait for each other's messages, so the device runs on its own thread while the
    // host works on this one.
    auto device_keys = std::async(std::launch::async, [&] { return testing::device_handshake(*device_end, device_id); });
    auto host = testing::host_handshake(*host_end, host_id);
    auto device = device_keys.get();
    ASSERT_TRUE(host.ok() && device.ok());
    // From here on both ends wrap the same in-memory connection in the keys the handshake gave
    // them.
    auto host_sealed = std::make_shared<sealed_control::SealedControl>(host_end, host->keys.control_send,
                                                                       host->keys.control_recv);
    auto device_sealed = testing::device_sealed_control(device_end, device->keys);

    const PairingCode shown = code("246810");
    // The lambda borrows local variables by reference; its result is collected below before any of
    // them goes out of scope.
    auto device_side = std::async(std::launch::async, [&] {
      return testing::device_pair(*device_sealed, 77, "Tablet", code(c.typed), device->hash);
    });
    auto verdict = testing::host_pair(*host_sealed, shown, host->hash);
    auto outcome = device_side.get();
    // A wrong code is a verdict of a completed exchange and not an error, so both results must be
    // ok in both cases.
    ASSERT_TRUE(verdict.ok()) << verdict.error();
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(*verdict, c.status);
    EXPECT_EQ(outcome->result.status, c.status);
    // With the wrong code the device must not report a verified host proof.
    EXPECT_EQ(outcome->host_proof_verified, c.status == protocol::auth::AuthStatus::Accepted);
  }
}

// A whole pairing and the keyring's work around it, with every error path the
// vault can take, prints neither the code nor a key.
TEST(PairingSecrets, NeverReachTheOutput) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Drawn after the capture starts, so that anything printed about this code is caught.
  const PairingCode c = PairingCode::random();
  const std::string digits = c.digits();
  const std::string shown = c.display();
  testing::DevicePairing device(c);
  auto answer = HostPairing::answer(c, device.message(), hash_of(9));
  ASSERT_TRUE(answer && device.finish(answer->message, hash_of(9)));
  EXPECT_TRUE(answer->pairing.verify(device.proof()));

  // The test keeps its own handle on the vault's state, so it can make saving and loading fail
  // after the keyring is open.
  auto vault = std::make_shared<testing::VaultState>();
  auto keyring = store::Keyring::open(testing::MemoryVault::over(vault));
  ASSERT_TRUE(keyring.ok());
  const keys::PublicKey device_key = keys::Identity::generate().public_key();
  // Error texts are gathered as well as printed output, because a caller may log them.
  std::string texts;
  texts += (*keyring)->remember(store::PairedPeer::now(device_key, 1, "Tablet")).ok() ? "" : "remember failed";
  // Each failure is set just before the call that must run into it: saving for the rename, loading
  // for the forget.
  vault->fail_save("refused");
  texts += (*keyring)->rename(device_key, "Renamed").error().text();
  vault->fail_load("locked");
  texts += (*keyring)->forget(device_key).error().text();

  const std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr() + texts;
  // The code is searched for in both of its written forms, the identity secret and the proofs as
  // hex.
  const std::string secrets[] = {digits,
                                 shown,
                                 base::to_hex((*keyring)->identity().secret()),
                                 base::to_hex(answer->proof),
                                 base::to_hex(device.proof())};
  for (const auto& secret : secrets) EXPECT_EQ(out.find(secret), std::string::npos) << "printed: " << out;
}

// --- against python3-spake2 --------------------------------------------------

class PythonSpake2 : public ::testing::Test {
 protected:
  // Without the Python module these tests are skipped instead of failing, so the suite also runs
  // on machines that lack it.
  void SetUp() override {
    if (!testing::PythonPeer::has_module(SIDEWELL_PYTHON, "spake2.test.common"))
      GTEST_SKIP() << SIDEWELL_PYTHON << " cannot import spake2 (apt-get install python3-spake2)";
  }
  // The peer gets its role, its code and the handshake hash in hex as arguments; everything after
  // that goes through lines of text.
  std::optional<testing::PythonPeer> start(const char* mode, std::string_view code_digits,
                                           const std::array<std::uint8_t, 32>& hash) {
    return testing::PythonPeer::start(
        SIDEWELL_PYTHON, std::string(SIDEWELL_SOURCE_DIR) + "/libs/transport/testing/spake2_peer.py",
        {mode, std::string(code_digits), base::to_hex(hash)});
  }
};

// Splits on whitespace of any length, so an empty line gives no words and fails the count checks
// of the callers.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The peer speaks first with its message in hex. The host replies with its message and proof on
// one line, and the peer answers with its verdict and its own proof.
TEST_F(PythonSpake2, PythonDeviceAndOurHostVerifyEachOther) {
  struct Case {
    const char* name;
    std::string_view device_code;
    bool verifies;
  };
  // The wrong code swaps the last two digits of the right one.
  const Case kCases[] = {{"right_code", "402917", true}, {"wrong_code", "402971", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto hash = hash_of(0x5a);
    auto peer = start("device", c.device_code, hash);
    ASSERT_TRUE(peer);
    auto first = peer->read_line();
    ASSERT_TRUE(first);
    auto device_message = base::from_hex(*first);
    ASSERT_TRUE(device_message);
    auto answer = HostPairing::answer(code("402917"), *device_message, hash);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(peer->write_line(base::to_hex(answer->message) + " " + base::to_hex(answer->proof)));
    auto reply = peer->read_line();
    ASSERT_TRUE(reply);
    const auto w = words(*reply);
    ASSERT_EQ(w.size(), 2u) << *reply;
    EXPECT_EQ(w[0], c.verifies ? "ok" : "bad");
    auto device_proof = base::from_hex(w[1]);
    ASSERT_TRUE(device_proof);
    // The peer sends its proof even when its verdict is "bad", so the host's check is tested with
    // the wrong code too.
    EXPECT_EQ(answer->pairing.verify(*device_proof), c.verifies);
    EXPECT_EQ(peer->finish(), 0);
  }
}

// The roles are turned round: the device kit speaks first, the peer answers with message and
// proof, and it gives its verdict only after it has the device's proof.
TEST_F(PythonSpake2, OurDeviceKitAndPythonHostVerifyEachOther) {
  struct Case {
    const char* name;
    std::string_view host_code;
    bool verifies;
  };
  const Case kCases[] = {{"right_code", "000042", true}, {"wrong_code", "000043", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto hash = hash_of(0xa5);
    auto peer = start("host", c.host_code, hash);
    ASSERT_TRUE(peer);
    testing::DevicePairing device(code("000042"));
    ASSERT_TRUE(peer->write_line(base::to_hex(device.message())));
    auto reply = peer->read_line();
    ASSERT_TRUE(reply);
    const auto w = words(*reply);
    ASSERT_EQ(w.size(), 2u) << *reply;
    auto host_message = base::from_hex(w[0]);
    auto host_proof = base::from_hex(w[1]);
    ASSERT_TRUE(host_message && host_proof);
    // Must succeed for the wrong code as well; the difference shows up in the proof check that
    // follows.
    ASSERT_TRUE(device.finish(*host_message, hash));
    EXPECT_EQ(device.verify_host(*host_proof), c.verifies);
    ASSERT_TRUE(peer->write_line(base::to_hex(device.proof())));
    // Compared as an optional, so a peer that ends without a verdict fails the check instead of
    // being read as an empty line.
    EXPECT_EQ(peer->read_line(), std::optional<std::string>(c.verifies ? "ok" : "bad"));
    EXPECT_EQ(peer->finish(), 0);
  }
}

}  // namespace
}  // namespace transport::secure::pairing
