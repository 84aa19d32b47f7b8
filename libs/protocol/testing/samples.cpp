/*
 * Builds fixed protocol values: a list of control messages, a list of datagrams, and bytes parsed
 * from spaced hex text. Byte fields are filled with counting values, so a shifted or swapped byte
 * shows up when two results are compared. Positions in the datagram list matter, because the
 * round-trip test expects entry i to have kind i + 1.
 */
#include "protocol/testing/samples.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/hex.hpp"

namespace protocol::testing {

using namespace protocol::control;

base::Bytes hex(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ' && c != '|' && c != '\n') digits.push_back(c);
  }
  auto bytes = base::from_hex(digits);
  if (!bytes) {
    // The length is passed with the pointer because a string_view need not end in a zero byte. The
    // original text is printed, separators included, so the faulty literal is easy to find.
    std::fprintf(stderr, "protocol::testing::hex: not hex: %.*s\n", static_cast<int>(text.size()),
                 text.data());
    std::abort();
  }
  return *bytes;
}

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> counting(std::uint8_t start) {
  std::array<std::uint8_t, N> out{};
  // The cast keeps the low eight bits, so counting past 255 starts again at 0.
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(start + i);
  return out;
}

// Same pattern for a size known at run time. With n = 300 and start = 3, index 252 holds 255 and
// index 253 holds 0.
base::Bytes counting_bytes(std::size_t n, std::uint8_t start) {
  base::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(start + i);
  return out;
}

}  // namespace

std::vector<ControlMessage> sample_messages() {
  std::vector<ControlMessage> out;
  // CodecSet(3) has bits 0 and 1 set, so it holds H264 and Hevc; the HelloAccept after it names
  // Hevc.
  out.push_back(Hello{2048, 1536, 120000, CodecSet(3), true, PhysicalSize{196, 147}});
  out.push_back(HelloAccept{42, 48000, Codec::Hevc, 1920, 1080, 60000,
                            {orientation::Orientation::Portrait, true}, true});
  out.push_back(Reject{kProtocolVersion, RejectReason::NoCommonCodec});
  out.push_back(Goodbye{GoodbyeReason::TimedOut});
  out.push_back(InputStatus{true});
  out.push_back(InputCapabilities{5, 4096, input::PenCapabilities{true, true, false, true, false, true}});
  out.push_back(Touch{{{1000, {{3, input::TouchPhase::Down, 100, 200, 7},
                               {4, input::TouchPhase::Move, 65535, 0, 9}}},
                       {1000, {{3, input::TouchPhase::Up, 101, 201, 7}}}}});
  out.push_back(Pen{{{5000, input::PenPhase::Down, 10, 20, 30000, -9000, 9000, 35999, true, false, true},
                     {5100, input::PenPhase::Move, 11, 21, 31000, 0, 0, 0, false, true, true}}});
  out.push_back(HandshakeStart{counting<32>(1)});
  out.push_back(Handshake{counting_bytes(48, 0x40)});
  out.push_back(Sealed{counting_bytes(64, 0x80)});
  out.push_back(Introduce{0x0102030405060708, true, auth::PairingMethod::Code, counting<33>(9),
                          "Anna's tablet"});
  out.push_back(PairChallenge{counting<33>(0x20), counting<32>(0x60)});
  out.push_back(PairProof{counting<32>(0xa0)});
  out.push_back(AuthResult{auth::AuthStatus::PairingRequired, true, 0x1122334455667788,
                           "Studio Mac"});
  out.push_back(NewOrientation{orientation::Orientation::Landscape, false});
  out.push_back(DeviceHeld{orientation::Orientation::Portrait});
  out.push_back(PointerShape{7, 2, 2, 1, 1, 1920, 1080, 0, counting_bytes(16, 0xf0)});
  out.push_back(Empty{});
  return out;
}

std::vector<video::Datagram> sample_datagrams() {
  using namespace protocol::video;
  // Static because Fragment and Parity hold spans: a plain local would be destroyed on return and
  // leave the returned datagrams pointing at freed bytes.
  static const base::Bytes fragment_payload = counting_bytes(300, 3);
  static const base::Bytes parity_payload = counting_bytes(kMaxFragmentPayload, 5);
  constexpr std::uint32_t kSession = 0xcafe0001;
  std::vector<Datagram> out;
  out.push_back({kSession, Fragment{17, true, 123456789, 2, 3, fragment_payload}});
  // The second range sits on the upper limit, 4095 + 1 = 4096.
  out.push_back({kSession, Nack{17, {{0, 1}, {4095, 1}}}});
  out.push_back({kSession, KeyframeRequest{}});
  out.push_back({kSession, ClockProbe{9, 0x0102030405060708}});
  out.push_back({kSession, ClockEcho{9, 0x0102030405060708, 1000, 1250}});
  out.push_back({kSession, ReceiverReport{4, 500000, 250000, 300, 3, 12, 8000, 21000, 14000, 120}});
  // The group covers fragments 0 and 1 of 3. Its payload has to be exactly kMaxFragmentPayload
  // bytes, or encoding refuses it.
  out.push_back({kSession, Parity{17, 3, 0, 2, 0x0482, parity_payload}});
  out.push_back({kSession, pointer::PointerPosition{5, 777, true, 7, 32768, 100}});
  out.push_back({kSession, DisplayReport{2, 1000, 3}});
  return out;
}

}  // namespace protocol::testing
