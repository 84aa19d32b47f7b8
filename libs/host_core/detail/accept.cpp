/*
 * Wraps the descriptor and accept calls so that outcomes a caller can simply wait out are kept
 * apart from real errors, and limits how often one error is logged.
 */
#include "host_core/detail/accept.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

namespace host_core::server::detail {

int set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return errno;
  int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return errno;
  return 0;
}

std::variant<NothingPending, Accepted, base::IoError> accept_one(int listener_fd) {
  for (;;) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    int fd = ::accept4(listener_fd, reinterpret_cast<sockaddr*>(&storage), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR) continue;
      // The listener is still usable after each of these, so they are not reported as errors.
      if (e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED) return NothingPending{};
      return base::IoError::from_errno(e);
    }
    // Takes ownership before the address is converted, so the early return below needs no close of
    // its own.
    base::UniqueFd owned(fd);
    auto peer = transport::net::SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
    if (!peer) return base::IoError::from_errno(EAFNOSUPPORT);
    return Accepted{std::move(owned), *peer};
  }
}

// Only the latest cause is remembered, and a suppressed line does not move the time: repeats at 0,
// 30 and 60 s log the first and the third.
bool LogThrottle::should_log(const std::string& cause, std::chrono::steady_clock::time_point now) {
  if (cause != last_cause_ || !last_logged_ || now - *last_logged_ >= kInterval) {
    last_cause_ = cause;
    last_logged_ = now;
    return true;
  }
  return false;
}

}  // namespace host_core::server::detail
