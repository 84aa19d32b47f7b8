#pragma once
// The macOS platform layer's own error: what the session host, the display
// listing, the engine start and the host command line report. Each value has
// one line of English as its text form.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "transport/net.hpp"

namespace macos_host::error {

// Plain fields rather than a variant: g++ 12 misreads variant moves as reads
// of uninitialised memory.
class HostError {
 public:
  enum class Kind : std::uint8_t {
    NoSuchDisplay,            // "there is no display {}: this Mac has {} (see ...)"
    NoHardwareEncoder,        // "no hardware encoder: {}"
    Listen,                   // "cannot listen on {}: {}"
    ScreenCaptureNotAllowed,  // "screen capture is not allowed ({}). Open System Settings ..."
    Other,                    // the text itself
  };

  static HostError no_such_display(std::size_t index, std::size_t display_count);
  static HostError no_hardware_encoder(std::string detail);
  static HostError listen(transport::net::SocketAddr address, std::string detail);
  static HostError screen_capture_not_allowed(std::string detail);
  static HostError other(std::string text);

  Kind kind() const { return kind_; }
  // NoSuchDisplay: the index asked for and how many displays there are.
  std::size_t index() const { return index_; }
  std::size_t display_count() const { return display_count_; }
  // Listen: the address that could not be bound.
  const transport::net::SocketAddr& address() const { return address_; }
  // The carried text of every kind but NoSuchDisplay.
  const std::string& detail() const { return detail_; }

  std::string text() const;

  bool operator==(const HostError&) const = default;

 private:
  explicit HostError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::size_t index_ = 0;
  std::size_t display_count_ = 0;
  transport::net::SocketAddr address_;
  std::string detail_;
};

std::ostream& operator<<(std::ostream& out, const HostError& e);

}  // namespace macos_host::error
