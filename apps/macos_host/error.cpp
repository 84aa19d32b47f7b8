#include "macos_host/error.hpp"

#include <fmt/format.h>

#include <utility>

namespace macos_host::error {

HostError HostError::no_such_display(std::size_t index, std::size_t display_count) {
  HostError e(Kind::NoSuchDisplay);
  e.index_ = index;
  e.display_count_ = display_count;
  return e;
}

HostError HostError::no_hardware_encoder(std::string detail) {
  HostError e(Kind::NoHardwareEncoder);
  e.detail_ = std::move(detail);
  return e;
}

HostError HostError::listen(transport::net::SocketAddr address, std::string detail) {
  HostError e(Kind::Listen);
  e.address_ = address;
  e.detail_ = std::move(detail);
  return e;
}

HostError HostError::screen_capture_not_allowed(std::string detail) {
  HostError e(Kind::ScreenCaptureNotAllowed);
  e.detail_ = std::move(detail);
  return e;
}

HostError HostError::other(std::string text) {
  HostError e(Kind::Other);
  e.detail_ = std::move(text);
  return e;
}

std::string HostError::text() const {
  switch (kind_) {
    case Kind::NoSuchDisplay:
      return fmt::format("there is no display {}: this Mac has {} (see `macos-host list-displays`)", index_,
                         display_count_);
    case Kind::NoHardwareEncoder:
      return fmt::format("no hardware encoder: {}", detail_);
    case Kind::Listen:
      return fmt::format("cannot listen on {}: {}", address_.to_string(), detail_);
    case Kind::ScreenCaptureNotAllowed:
      return fmt::format(
          "screen capture is not allowed ({}). Open System Settings > Privacy & Security > Screen & System "
          "Audio Recording, allow the app this host runs in (Terminal, iTerm, your IDE), quit that app "
          "completely and start it again",
          detail_);
    case Kind::Other:
      return detail_;
  }
  return detail_;
}

std::ostream& operator<<(std::ostream& out, const HostError& e) { return out << e.text(); }

}  // namespace macos_host::error
