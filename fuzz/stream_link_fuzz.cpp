// The stream link's marker scanner on arbitrary device bytes cut into
// arbitrary reads: a stream opens exactly when the bytes hold "SWUX", and it
// carries everything from the first marker on.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "transport/link.hpp"

namespace {

class NullWriter final : public transport::stream::Writer {
 public:
  base::Result<std::size_t, base::IoError> write(base::ByteSpan bytes) override { return bytes.size(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint32_t seed = data[0] * 2654435761u + 1;
  const base::ByteSpan incoming(data + 1, size - 1);

  // The scanner alone, against a plain search over the whole input.
  const auto marker = transport::link::kMarker;
  const auto found = std::search(incoming.begin(), incoming.end(), marker.begin(), marker.end());
  const std::optional<std::size_t> want =
      found == incoming.end()
          ? std::nullopt
          : std::optional<std::size_t>(static_cast<std::size_t>(found - incoming.begin()) + 4);

  transport::detail::MarkerWindow window;
  std::optional<std::size_t> got;
  auto link = std::make_shared<transport::link::Shared>(std::make_unique<NullWriter>(), true);
  std::size_t at = 0;
  while (at < incoming.size()) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(incoming.size() - at, 1 + (seed >> 16) % 16);
    const auto piece = incoming.subspan(at, n);
    if (!got) {
      if (auto after = transport::detail::scan_for_marker(window, marker, piece)) got = at + *after;
    }
    link->feed(piece);
    at += n;
  }
  if (got != want) std::abort();

  // The link built on it.
  auto pending = link->take_pending(std::chrono::microseconds(0));
  if (!pending.ok() || pending->has_value() != want.has_value()) std::abort();
  if (!want) return 0;
  transport::link::LinkReader reader(std::make_shared<transport::link::StreamHandle>(link, **pending));
  const std::size_t expected = incoming.size() - (*want - 4);
  base::Bytes out(expected);
  std::size_t have = 0;
  while (have < expected) {
    auto r = reader.read(base::MutableByteSpan(out).subspan(have));
    if (!r.ok() || *r == 0) std::abort();
    have += *r;
  }
  if (!std::equal(out.begin(), out.end(), incoming.begin() + static_cast<std::ptrdiff_t>(*want - 4)))
    std::abort();
  if (link->take_pending(std::chrono::microseconds(0)).value().has_value()) std::abort();
  return 0;
}
