// Random bytes into the opening paths of the sealed channels: the datagram
// channel's receive (raw datagrams, and datagrams sealed with the right key at
// chosen counters, so the replay window is driven too) and the control
// channel's receive (raw messages, and bodies sealed with the right key so the
// decoding of opened messages is reached).

#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"
#include "transport/secure/detail/crypto.hpp"
#include "transport/secure/keys.hpp"
#include "transport/secure/sealed_control.hpp"
#include "transport/secure/sealed_datagram.hpp"
#include "transport/testing/memory.hpp"

namespace {

using namespace transport;
using namespace std::chrono_literals;

// One key serves both directions of the channels here and seal() below, so what seal() makes can
// be opened by the receiving side. The fixed byte pattern keeps every input reproducible.
const secure::keys::Key& fixed_key() {
  static const secure::keys::Key key = [] {
    secure::keys::Key k;
    for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return k;
  }();
  return key;
}

// Lays out an optional 8-byte big-endian counter, the ciphertext and a 16-byte tag. The payload is
// copied in first and encrypted in place. The counter sets the nonce even when it is not written
// out. A 10-byte payload gives 34 bytes with the counter and 26 without.
base::Bytes seal(std::uint64_t counter, base::ByteSpan payload, bool with_counter) {
  std::size_t head = with_counter ? 8 : 0;
  base::Bytes out(head + payload.size() + 16);
  for (std::size_t i = 0; i < head; ++i) out[i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(head));
  secure::detail::ChaChaPoly cipher(fixed_key().span());
  (void)cipher.seal(secure::keys::nonce(counter), {}, std::span(out).subspan(head, payload.size()),
                    std::span(out).last<16>());
  return out;
}

void datagrams(base::ByteReader in, bool sealed) {
  auto [mine, theirs] = testing::MemoryDatagram::pair();
  // Taken before the endpoint is moved into the channel, because mine must not be used afterwards.
  auto inbox = mine->inbox();
  secure::sealed_datagram::SealedDatagram channel(std::move(mine), fixed_key(), fixed_key());
  std::array<std::uint8_t, 1200> buf{};
  while (!in.empty()) {
    if (sealed) {
      // counter (2) | payload length (1) | flip (1): a forged bit, or none
      auto counter = in.u16();
      auto length = in.u8();
      auto flip = in.u8();
      if (!counter || !length || !flip) break;
      base::Bytes payload(std::size_t{*length} % 64 + 1, 0x33);
      // Counters are multiples of 97, so close input values still make wide jumps, while an equal
      // or smaller value gives a repeat or a step back.
      base::Bytes d = seal(std::uint64_t{*counter} * 97, payload, true);
      // The datagram is 25 to 88 bytes long, so a flip of 88 or more always leaves it intact; a
      // smaller one may damage the counter, the ciphertext or the tag.
      if (*flip < d.size()) d[*flip] ^= 1;
      inbox->push(std::move(d));
    } else {
      auto length = in.u16();
      if (!length) break;
      // Clamped to what is left, so the read cannot run short. The length goes up to 1299 bytes,
      // more than buf holds.
      auto bytes = in.bytes(std::min<std::size_t>(*length % 1300, in.remaining()));
      inbox->push(base::Bytes(bytes->begin(), bytes->end()));
    }
    (void)channel.recv(buf, 0us);
    channel.confirm_peer();
  }
}

void control_messages(base::ByteReader in, bool sealed) {
  auto [mine, theirs] = testing::MemoryControl::pair();
  secure::sealed_control::SealedControl channel(mine, fixed_key(), fixed_key());
  std::uint64_t counter = 0;
  while (!in.empty()) {
    auto length = in.u16();
    if (!length) break;
    auto bytes = *in.bytes(std::min<std::size_t>(*length % 4200, in.remaining()));
    if (sealed) {
      // The counter does not travel in the message, so it starts at 0 and rises by one per
      // message, in sending order.
      mine->inbox().push(protocol::control::Sealed{seal(counter++, bytes, false)});
    } else if (auto message = protocol::control::decode_message(bytes); message.ok()) {
      mine->inbox().push(std::move(*message));
    } else {
      mine->inbox().push(protocol::control::Sealed{base::Bytes(bytes.begin(), bytes.end())});
    }
    (void)channel.recv(0us);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  base::ByteReader in(base::ByteSpan(data + 1, size - 1));
  switch (data[0] % 4) {
    case 0: datagrams(in, false); break;
    case 1: datagrams(in, true); break;
    case 2: control_messages(in, false); break;
    case 3: control_messages(in, true); break;
  }
  return 0;
}
