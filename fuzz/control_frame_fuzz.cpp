// FrameDecoder on a hostile stream, pushed in pieces whose sizes come from the
// input itself. The pieces must not matter: the same messages and errors come
// out as when the whole stream is pushed at once, and each message frames
// back into an equal one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_check.hpp"
#include "protocol/control.hpp"

namespace {

using namespace protocol::control;

struct Event {
  std::optional<ControlMessage> message;
  std::optional<protocol::ProtocolError> error;
  bool operator==(const Event&) const = default;
};

// Drains the decoder; true when it hit a length error (the stream is over).
bool drain(FrameDecoder& d, std::vector<Event>& out) {
  for (;;) {
    const std::size_t before = d.buffered();
    auto r = d.next_message();
    if (r.ok() && !r->has_value()) {
      FUZZ_CHECK(d.buffered() == before);
      return false;
    }
    if (r.ok()) {
      FUZZ_CHECK(d.buffered() < before);
      out.push_back({std::move(**r), std::nullopt});
      continue;
    }
    out.push_back({std::nullopt, r.error()});
    if (d.buffered() == before) {
      // A bad length stays in the buffer and fails the same way again.
      auto again = d.next_message();
      FUZZ_CHECK(!again.ok() && again.error() == r.error() && d.buffered() == before);
      return true;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte seeds the piece sizes; the rest is the stream.
  std::uint32_t seed = data[0] * 2654435761u + 1;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  std::vector<Event> whole;
  FrameDecoder all_at_once;
  all_at_once.push(stream);
  drain(all_at_once, whole);

  std::vector<Event> pieces;
  FrameDecoder split;
  std::size_t pos = 0;
  bool ended = false;
  while (pos < stream.size() && !ended) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(stream.size() - pos, 1 + (seed >> 16) % 97);
    split.push(stream.subspan(pos, n));
    pos += n;
    ended = drain(split, pieces);
  }
  FUZZ_CHECK(pieces == whole);

  for (const Event& e : whole) {
    if (!e.message) continue;
    auto frame = encode_frame(*e.message);
    FUZZ_CHECK(frame.ok());
    FrameDecoder again;
    again.push(*frame);
    auto back = again.next_message();
    FUZZ_CHECK(back.ok() && back->has_value() && **back == *e.message);
    FUZZ_CHECK(again.buffered() == 0);
  }
  return 0;
}
