// The authentication, peer-name and orientation readers on hostile bytes. The
// first byte picks the reader; whatever it reads must write back to the bytes
// it consumed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "protocol/auth.hpp"
#include "protocol/orientation.hpp"

namespace {

// One input byte selects a reader, and the remaining bytes go through check_round_trip with that
// reader and a matching writer. The writers double as checks: a value that was read must also be
// accepted for encoding, and names in it must pass check_name, which demands valid UTF-8, at least
// one byte and no more than the protocol's limit.
void check_name(std::string_view name) {
  FUZZ_CHECK(!name.empty() && name.size() <= protocol::auth::kMaxPeerNameLen);
  FUZZ_CHECK(base::utf8::is_valid(name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace protocol;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  // The remainder spreads all byte values over the five readers; 7, for example, picks case 2.
  switch (data[0] % 5) {
    case 0:
      check_round_trip(bytes, auth::decode_introduce, [](const auth::Introduce& i, base::Bytes& out) {
        check_name(i.device_name);
        FUZZ_CHECK(auth::encode_introduce(i, out).ok());
      });
      break;
    case 1:
      check_round_trip(bytes, auth::decode_auth_result, [](const auth::AuthResult& r, base::Bytes& out) {
        check_name(r.host_name);
        FUZZ_CHECK(auth::encode_auth_result(r, out).ok());
      });
      break;
    case 2:
      check_round_trip(bytes, auth::decode_pair_challenge,
                 [](const auth::PairChallenge& c, base::Bytes& out) {
                   // The challenge is written field by field, the message before the proof,
                   // because that order must reproduce the bytes read.
                   base::ByteWriter(out).bytes(c.spake2_message).bytes(c.proof);
                 });
      break;
    case 3:
      check_round_trip(bytes, orientation::decode_choice, orientation::encode_choice);
      break;
    case 4:
      // Reading and writing a name both take a label as well, so they are wrapped to fit the round
      // trip.
      check_round_trip(
          bytes, [](base::ByteReader& in) { return auth::read_name(in, "device name"); },
          [](const std::string& name, base::Bytes& out) {
            check_name(name);
            FUZZ_CHECK(auth::push_name(name, "device name", out).ok());
          });
      break;
  }
  return 0;
}
