#include "macos_host/detail/siphash.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <sstream>

#include "base/hex.hpp"
#include "base/random.hpp"
#include "transport/testing/python_peer.hpp"

namespace macos_host::detail {
namespace {

std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

base::Bytes random_bytes(std::size_t n) {
  base::Bytes b(n);
  base::fill_random(b);
  return b;
}

// libsodium's short hash is SipHash-2-4 with a 16-byte key (the two halves
// little-endian) and a little-endian result.
TEST(SipHash, TwoFourMatchesLibsodiumUnderRandomKeys) {
  ASSERT_GE(sodium_init(), 0);
  for (std::size_t length : {0, 1, 7, 8, 9, 15, 16, 17, 31, 63, 64, 255, 256, 1000}) {
    for (int round = 0; round < 4; ++round) {
      std::uint8_t key[crypto_shorthash_KEYBYTES];
      randombytes_buf(key, sizeof key);
      const base::Bytes data = random_bytes(length);
      std::uint8_t out[crypto_shorthash_BYTES];
      crypto_shorthash(out, data.data(), data.size(), key);
      EXPECT_EQ(siphash_2_4(le64(key), le64(key + 8), data), le64(out)) << "length " << length;
    }
  }
}

// The interpreter's bytes hash with PYTHONHASHSEED=0: SipHash-1-3 with zero
// keys, as a signed number where -1 is shown as -2 (the empty input is 0 by
// its own rule, so lengths start at 1).
TEST(SipHash, OneThreeMatchesPythonWithZeroKeys) {
  ::setenv("PYTHONHASHSEED", "0", 1);
  std::vector<std::string> args = {"import sys\n"
                                   "for a in sys.argv[1:]: print(hash(bytes.fromhex(a)))"};
  std::vector<base::Bytes> inputs;
  for (std::size_t length = 1; length <= 63; ++length) {
    inputs.push_back(random_bytes(length));
    args.push_back(base::to_hex(inputs.back()));
  }
  const auto out = transport::testing::run_python(SIDEWELL_PYTHON, "-c", args);
  ASSERT_TRUE(out.has_value());
  std::istringstream lines(*out);
  for (const auto& input : inputs) {
    std::int64_t python = 0;
    ASSERT_TRUE(lines >> python);
    auto ours = static_cast<std::int64_t>(siphash_1_3(0, 0, input));
    if (ours == -1) ours = -2;
    EXPECT_EQ(ours, python) << "length " << input.size();
  }
}

}  // namespace
}  // namespace macos_host::detail
