/*
 * Adapts transfer-based pipes to byte streams: the reader keeps one completed transfer and hands
 * it out piece by piece, while the writer maps each buffer to a transfer.
 */
#include "usb_host/bulk.hpp"

#include <algorithm>

namespace usb_host::bulk {

base::Result<std::size_t, base::IoError> BulkReader::read(base::MutableByteSpan out) {
  if (out.empty()) return std::size_t{0};
  // Only a fully read transfer is replaced; a timeout or error leaves the state as it was, so the
  // next call asks the pipe again.
  if (position_ == current_.size()) {
    auto next = inner_->next_transfer(kReadWait);
    if (!next.ok()) return base::Err{std::move(next).error()};
    // A zero-length packet is not the end of the pipe: the device only ended
    // a transfer.
    if (!next->has_value() || (*next)->empty())
      return base::Err{base::IoError(base::IoKind::TimedOut, "no bytes from the device yet")};
    current_ = std::move(**next);
    position_ = 0;
  }
  const std::size_t n = std::min(out.size(), current_.size() - position_);
  std::copy_n(current_.begin() + static_cast<std::ptrdiff_t>(position_), n, out.begin());
  position_ += n;
  return n;
}

base::Result<std::size_t, base::IoError> BulkWriter::write(base::ByteSpan bytes) {
  if (bytes.empty()) return std::size_t{0};
  auto sent = inner_->transfer(bytes, timeout_);
  if (!sent.ok()) return base::Err{std::move(sent).error()};
  const unsigned packet = inner_->max_packet_size();
  // With 512-byte packets, 1024 bytes need the extra empty transfer and 513 do not.
  if (packet != 0 && bytes.size() % packet == 0) {
    auto zlp = inner_->transfer({}, timeout_);
    if (!zlp.ok()) return base::Err{std::move(zlp).error()};
  }
  return bytes.size();
}

}  // namespace usb_host::bulk
