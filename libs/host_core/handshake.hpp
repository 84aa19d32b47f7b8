#pragma once
// The Hello exchange after authentication: the device's Hello describes its
// panel, refresh rate, decoders and wishes; the host's answer fixes the
// stream or refuses it. Both run on the thread that serves the client.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "protocol/control.hpp"
#include "transport/control.hpp"
#include "transport/error.hpp"

namespace host_core::handshake {

// Not the transport's handshake error: this one is the Hello exchange's.
class HandshakeError {
 public:
  enum class Kind : std::uint8_t { Transport, NoHello, Refused };

  static HandshakeError transport(transport::TransportError e) { return {Kind::Transport, std::move(e), {}}; }
  static HandshakeError no_hello() { return {Kind::NoHello, transport::TransportError::closed(), {}}; }
  static HandshakeError refused(protocol::control::RejectReason r) {
    return {Kind::Refused, transport::TransportError::closed(), r};
  }

  Kind kind() const { return kind_; }
  const transport::TransportError& transport_error() const { return transport_; }
  protocol::control::RejectReason reason() const { return reason_; }
  std::string text() const;

 private:
  HandshakeError(Kind k, transport::TransportError t, protocol::control::RejectReason r)
      : kind_(k), transport_(std::move(t)), reason_(r) {}
  Kind kind_;
  transport::TransportError transport_;  // Transport only
  protocol::control::RejectReason reason_ = protocol::control::RejectReason::InvalidHello;  // Refused only
};

// What the host can give this session.
struct HostOffer {
  std::vector<protocol::Codec> encoders;
  std::vector<protocol::Codec> preference;
  std::uint32_t session_id = 0;
  std::uint32_t max_refresh_millihertz = 0;
  std::uint16_t video_port = 0;
  std::uint16_t width = 0;   // the captured picture: the largest stream offered
  std::uint16_t height = 0;
  bool pointer = false;      // the host can forward its pointer
};

// The device's Hello and what the HelloAccept settled.
struct AcceptedHello {
  std::uint16_t display_width = 0;
  std::uint16_t display_height = 0;
  std::uint32_t refresh_millihertz = 0;
  std::optional<protocol::control::PhysicalSize> physical_size;
  std::uint32_t frame_rate_millihertz = 0;
  std::uint16_t stream_width = 0;
  std::uint16_t stream_height = 0;
  protocol::Codec codec = protocol::Codec::H264;
  std::uint32_t session_id = 0;
  protocol::orientation::Orientation orientation = protocol::orientation::Orientation::Landscape;
  bool follow_rotation = false;
  bool pointer_forwarding = false;

  friend bool operator==(const AcceptedHello&, const AcceptedHello&) = default;
};

// Waits up to `timeout` for the device's Hello; a wrong first message is
// answered with a Reject.
base::Result<protocol::control::Hello, HandshakeError> receive_hello(transport::control::ControlChannel& control,
                                                                     std::chrono::microseconds timeout);

// Fixes the stream from the Hello and the offer and sends the HelloAccept,
// or a Reject when no codec is common.
base::Result<AcceptedHello, HandshakeError> answer_hello(transport::control::ControlChannel& control,
                                                         const protocol::control::Hello& hello,
                                                         const HostOffer& offer, bool portrait, bool follow_rotation);

// The HelloAccept that carried `accepted`, for the session runner.
protocol::control::HelloAccept to_hello_accept(const AcceptedHello& accepted, std::uint16_t video_port);

// The stream size for a panel box: the offer, scaled down into the box when
// it does not fit, sides even and at least 2.
std::pair<std::uint16_t, std::uint16_t> stream_size(std::uint16_t offer_width, std::uint16_t offer_height,
                                                    std::uint32_t box_width, std::uint32_t box_height);

}  // namespace host_core::handshake
