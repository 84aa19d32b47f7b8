// Drives a video sender with what a hostile device could send: any datagram
// bytes on its feedback channel, between frames of any size and steps of the
// clock. Input: a sequence of records, each an op byte then its bytes:
//   0 len(2)        send a frame of (len mod 512) x 97 bytes (0: an empty one)
//   1 us(2)         move the clock on by us x 100 microseconds
//   2 len(1) bytes  one datagram from the device, handled by poll_feedback
//   3               take a keyframe request
#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"
#include "transport/sender.hpp"
#include "transport/testing/manual_clock.hpp"
#include "transport/testing/memory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace transport;
  testing::ManualClock time(1'000'000);
  auto [host, device] = testing::MemoryDatagram::pair();
  const auto to_device = device->inbox();
  sender::SenderConfig config;
  config.fec = *fec::FecMode::fixed(3);
  sender::VideoSender s(std::move(host), 1, time.clock(), config);

  base::ByteReader in(base::ByteSpan(data, size));
  std::uint32_t frame_seed = 0;
  while (auto op = in.u8()) {
    switch (*op % 4) {
      case 0: {
        auto len = in.u16();
        if (!len) return 0;
        sender::EncodedFrame frame;
        frame.data.assign(std::size_t{*len % 512u} * 97, static_cast<std::uint8_t>(++frame_seed));
        frame.keyframe = (*len & 1) != 0;
        (void)s.send(std::move(frame));
        break;
      }
      case 1: {
        auto us = in.u16();
        if (!us) return 0;
        time.advance(std::chrono::microseconds(std::uint64_t{*us} * 100));
        break;
      }
      case 2: {
        auto len = in.u8();
        if (!len) return 0;
        auto bytes = in.bytes(std::min<std::size_t>(*len, in.remaining()));
        if (!bytes) return 0;
        (void)device->send(*bytes);
        (void)s.poll_feedback(std::chrono::microseconds(0));
        break;
      }
      default:
        (void)s.take_keyframe_request();
        break;
    }
    to_device->take_all();  // what the host sent is not looked at
  }
  (void)sender::to_json(s.stats()).dump();
  return 0;
}
