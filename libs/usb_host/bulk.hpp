#pragma once
// The accessory's bulk pipes as the byte streams the USB stream link runs
// over. A reader waits at most 50 ms per call and reports an idle pipe as
// IoKind::TimedOut; a writer sends each buffer as one OUT transfer, followed
// by a zero-length one when it fills whole packets, so the device sees where
// it ends.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "base/bytes.hpp"
#include "base/io_error.hpp"
#include "base/result.hpp"
#include "transport/stream.hpp"

namespace usb_host::bulk {

inline constexpr std::chrono::milliseconds kReadWait{50};
inline constexpr std::chrono::seconds kWriteTimeout{2};

// A bulk IN endpoint with transfers queued on it.
class BulkIn {
 public:
  virtual ~BulkIn() = default;
  // The bytes of the next completed transfer (possibly none at all, a
  // zero-length packet), none when the time-out passed first, or the error.
  virtual base::Result<std::optional<base::Bytes>, base::IoError> next_transfer(std::chrono::milliseconds timeout) = 0;
};

// A bulk OUT endpoint.
class BulkOut {
 public:
  virtual ~BulkOut() = default;
  // Sends the bytes as one transfer (an empty span: a zero-length packet).
  virtual base::Result<void, base::IoError> transfer(base::ByteSpan bytes, std::chrono::milliseconds timeout) = 0;
  // 0 when unknown.
  virtual unsigned max_packet_size() const = 0;
};

class BulkReader final : public transport::stream::Reader {
 public:
  explicit BulkReader(std::unique_ptr<BulkIn> inner) : inner_(std::move(inner)) {}
  // Never spans two transfers: a transfer bigger than out is handed out over
  // several reads.
  base::Result<std::size_t, base::IoError> read(base::MutableByteSpan out) override;

 private:
  std::unique_ptr<BulkIn> inner_;
  base::Bytes current_;       // the last completed transfer
  std::size_t position_ = 0;  // how much of current_ was read
};

class BulkWriter final : public transport::stream::Writer {
 public:
  BulkWriter(std::unique_ptr<BulkOut> inner, std::chrono::milliseconds timeout)
      : inner_(std::move(inner)), timeout_(timeout) {}
  // The whole buffer or an error: one transfer, then a zero-length one when
  // the count is a whole number of packets.
  base::Result<std::size_t, base::IoError> write(base::ByteSpan bytes) override;

 private:
  std::unique_ptr<BulkOut> inner_;
  std::chrono::milliseconds timeout_;
};

}  // namespace usb_host::bulk
