/*
 * Turns partial writes into complete ones for stream writers, and shuts a socket down in both
 * directions to release a blocked reader.
 */
#include "transport/stream.hpp"

#include <sys/socket.h>

namespace transport::stream {

base::Result<void, base::IoError> Writer::write_all(base::ByteSpan bytes) {
  while (!bytes.empty()) {
    auto written = write(bytes);
    if (!written.ok()) {
      if (written.error().kind == base::IoKind::Interrupted) continue;
      return base::Err{std::move(written).error()};
    }
    if (*written == 0)
      return base::Err{base::IoError{base::IoKind::WriteZero, "failed to write the whole buffer"}};
    // The cap keeps subspan in range if a writer reports too many bytes.
    bytes = bytes.subspan(*written < bytes.size() ? *written : bytes.size());
  }
  return base::ok;
}

void TcpShutdown::shutdown() {
  ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace transport::stream
