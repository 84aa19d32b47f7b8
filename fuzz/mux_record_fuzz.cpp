// The multiplexer's record decoder on arbitrary peer bytes. Whatever the
// bytes, it never reads out of bounds, never yields a record the format
// forbids, and gives the same records and the same first error however the
// bytes are cut into reads.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <variant>
#include <vector>

#include "transport/mux.hpp"

namespace {

using transport::mux::Record;
using transport::mux::RecordDecoder;

struct Outcome {
  std::vector<Record> records;
  std::optional<protocol::error::ProtocolError> error;
};

// Takes records until none is whole or the first error; false once failed.
bool drain(RecordDecoder& decoder, Outcome& out) {
  for (;;) {
    auto next = decoder.next_record();
    if (!next.ok()) {
      out.error = next.error();
      return false;
    }
    if (!next->has_value()) return true;
    if (const auto* datagram = std::get_if<base::Bytes>(&**next)) {
      if (datagram->empty() || datagram->size() > transport::mux::kMaxDatagramPayload) std::abort();
    }
    out.records.push_back(std::move(**next));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte seeds how the rest is cut into reads.
  std::uint32_t seed = data[0] * 2654435761u + 1;
  const base::ByteSpan stream(data + 1, size - 1);

  Outcome whole;
  {
    RecordDecoder decoder;
    decoder.push(stream);
    drain(decoder, whole);
  }

  Outcome cut;
  {
    RecordDecoder decoder;
    std::size_t at = 0;
    bool going = true;
    while (going && at < stream.size()) {
      seed = seed * 1103515245u + 12345u;
      const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + (seed >> 16) % 64);
      decoder.push(stream.subspan(at, n));
      at += n;
      going = drain(decoder, cut);
    }
  }

  if (whole.records != cut.records || whole.error != cut.error) std::abort();
  return 0;
}
