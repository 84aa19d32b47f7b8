#include "transport/error.hpp"

#include <fmt/format.h>

namespace transport::error {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string TransportError::text() const {
  return std::visit(
      Overloaded{
          [](const Io& e) { return fmt::format("socket error: {}", e.error.text); },
          [](const Protocol& e) { return fmt::format("protocol error: {}", e.error.text()); },
          [](const Closed&) { return std::string("connection closed by the peer"); },
          [](const NoPeer&) { return std::string("no client address yet"); },
          [](const FrameTooLarge& e) {
            return fmt::format("frame of {} bytes cannot be sent (1..={})", e.size, e.max);
          },
          [](const Unauthenticated&) { return std::string("a message failed authentication"); },
      },
      v_);
}

bool is_closed_kind(base::IoKind kind) {
  switch (kind) {
    case base::IoKind::ConnectionReset:
    case base::IoKind::ConnectionAborted:
    case base::IoKind::NotConnected:
    case base::IoKind::BrokenPipe:
    case base::IoKind::UnexpectedEof:
      return true;
    default:
      return false;
  }
}

TransportError closed_or_io(base::IoError e) {
  if (is_closed_kind(e.kind)) return TransportError::closed();
  return TransportError::io(std::move(e));
}

std::ostream& operator<<(std::ostream& out, const TransportError& e) { return out << e.text(); }

}  // namespace transport::error
