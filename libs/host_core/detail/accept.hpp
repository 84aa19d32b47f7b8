#pragma once
// The system calls of the accept loop, and the throttle of its error line.

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "base/fd.hpp"
#include "base/io_error.hpp"
#include "transport/net.hpp"

namespace host_core::server::detail {

// Sets or clears O_NONBLOCK: 0, or the errno of the failure.
int set_nonblocking(int fd, bool on);

struct NothingPending {};
struct Accepted {
  base::UniqueFd fd;
  transport::net::SocketAddr peer;
};
// One accept on a non-blocking listener. A connection the peer dropped
// before it was taken counts as nothing pending.
std::variant<NothingPending, Accepted, base::IoError> accept_one(int listener_fd);

// Lets a repeated error line through once per cause and then at most once
// every `interval`, so a lasting failure (out of descriptors) writes a line a
// minute rather than one every 50 ms.
class LogThrottle {
 public:
  static constexpr std::chrono::seconds kInterval{60};
  bool should_log(const std::string& cause, std::chrono::steady_clock::time_point now);

 private:
  std::string last_cause_;
  std::optional<std::chrono::steady_clock::time_point> last_logged_;
};

}  // namespace host_core::server::detail
