/*
 * Settles a session's stream in two calls on one control channel: receive_hello obtains the
 * device's Hello, and answer_hello turns it and the host's offer into an AcceptedHello. A refusal
 * is sent to the device as a Reject and also returned to the caller, while a channel failure is
 * only returned. The accepted values can later be turned back into the same answer message with
 * to_hello_accept.
 */
#include "host_core/handshake.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "host_core/codec.hpp"

namespace host_core::handshake {
namespace {

using protocol::control::RejectReason;

void send_reject(transport::control::ControlChannel& control, RejectReason reason) {
  // The device learns why from the Reject; a failure to send it changes nothing.
  (void)control.send(protocol::control::Reject{protocol::kProtocolVersion, reason});
}

}  // namespace

std::string HandshakeError::text() const {
  switch (kind_) {
    case Kind::Transport: return fmt::format("control channel failed: {}", transport_.text());
    case Kind::NoHello: return "the client sent no Hello in time";
    case Kind::Refused: return fmt::format("client refused: {}", protocol::control::to_string(reason_));
  }
  return "the client sent no Hello in time";
}

// Reads at most one message, so a wrong first message ends the exchange instead of being skipped
// while waiting for a Hello.
base::Result<protocol::control::Hello, HandshakeError> receive_hello(transport::control::ControlChannel& control,
                                                                     std::chrono::microseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  const auto now = Clock::now();
  // A zero or negative timeout ends here without touching the channel.
  if (now >= deadline) return base::Err{HandshakeError::no_hello()};
  auto got = control.recv(std::chrono::duration_cast<std::chrono::microseconds>(deadline - now));
  if (got.ok()) {
    if (!got->has_value()) return base::Err{HandshakeError::no_hello()};
    if (auto* hello = std::get_if<protocol::control::Hello>(&**got)) return *hello;
    send_reject(control, RejectReason::InvalidHello);
    return base::Err{HandshakeError::refused(RejectReason::InvalidHello)};
  }
  const transport::TransportError& e = got.error();
  // Only a protocol error means that the device sent something unacceptable. Other errors concern
  // the channel itself, so no Reject is attempted.
  if (e.kind() != transport::TransportError::Kind::Protocol) return base::Err{HandshakeError::transport(e)};
  const RejectReason reason = e.protocol_error().kind == protocol::ProtocolError::Kind::VersionMismatch
                                  ? RejectReason::UnsupportedVersion
                                  : RejectReason::InvalidHello;
  send_reject(control, reason);
  return base::Err{HandshakeError::refused(reason)};
}

std::pair<std::uint16_t, std::uint16_t> stream_size(std::uint16_t offer_width, std::uint16_t offer_height,
                                                    std::uint32_t box_width, std::uint32_t box_height) {
  // 64-bit sides keep the products below from overflowing, and a minimum of 1 keeps the divisions
  // from dividing by zero.
  std::uint64_t w = std::max<std::uint16_t>(offer_width, 1), h = std::max<std::uint16_t>(offer_height, 1);
  if (w > box_width || h > box_height) {
    const std::uint64_t ow = w, oh = h;
    // Compares box_height/oh with box_width/ow by cross-multiplying, so no precision is lost, and
    // the smaller ratio sets the scale. For 2732x2048 in a 2048x2732 box the width limits: h =
    // 2048 * 2048 / 2732 = 1535, which becomes 1534 below.
    if (std::uint64_t{box_height} * ow < std::uint64_t{box_width} * oh) {
      h = box_height;
      w = box_height * ow / oh;
    } else {
      w = box_width;
      h = box_width * oh / ow;
    }
  }
  // Clears the lowest bit, then lifts 0 to 2. The cast to 16 bits loses nothing, since scaling
  // only shrinks the 16-bit offer.
  const auto even = [](std::uint64_t v) {
    v &= ~std::uint64_t{1};
    return static_cast<std::uint16_t>(v < 3 ? 2 : v);
  };
  return {even(w), even(h)};
}

base::Result<AcceptedHello, HandshakeError> answer_hello(transport::control::ControlChannel& control,
                                                         const protocol::control::Hello& hello,
                                                         const HostOffer& offer, bool portrait, bool follow_rotation) {
  const auto codec = codec::choose_codec(hello.decoders, offer.encoders, offer.preference);
  if (!codec) {
    send_reject(control, RejectReason::NoCommonCodec);
    return base::Err{HandshakeError::refused(RejectReason::NoCommonCodec)};
  }
  // The lower of both rates wins, then is held between 1 Hz and 480 Hz. The clamp comes last, so a
  // limit of 500 still gives 1000, above what the host offered.
  const std::uint32_t rate =
      std::clamp(std::min(hello.refresh_millihertz, offer.max_refresh_millihertz), std::uint32_t{1000},
                 std::uint32_t{480000});
  // The box follows `portrait`, not the order in which the device reported its sides: a 2732x2048
  // panel gives a 2048x2732 box in portrait.
  const std::uint32_t long_side = std::max(hello.display_width, hello.display_height);
  const std::uint32_t short_side = std::min(hello.display_width, hello.display_height);
  const std::uint32_t box_w = portrait ? short_side : long_side;
  const std::uint32_t box_h = portrait ? long_side : short_side;
  const auto [width, height] = stream_size(offer.width, offer.height, box_w, box_h);

  AcceptedHello accepted;
  accepted.display_width = hello.display_width;
  accepted.display_height = hello.display_height;
  accepted.refresh_millihertz = hello.refresh_millihertz;
  accepted.physical_size = hello.physical_size;
  accepted.frame_rate_millihertz = rate;
  accepted.stream_width = width;
  accepted.stream_height = height;
  accepted.codec = *codec;
  accepted.session_id = offer.session_id;
  accepted.orientation =
      portrait ? protocol::orientation::Orientation::Portrait : protocol::orientation::Orientation::Landscape;
  accepted.follow_rotation = follow_rotation;
  accepted.pointer_forwarding = hello.wants_pointer && offer.pointer;

  protocol::control::HelloAccept answer;
  answer.session_id = accepted.session_id;
  answer.video_port = offer.video_port;
  answer.codec = accepted.codec;
  answer.stream_width = width;
  answer.stream_height = height;
  answer.frame_rate_millihertz = rate;
  answer.orientation = {accepted.orientation, follow_rotation};
  answer.pointer_forwarding = accepted.pointer_forwarding;
  // The caller gets an AcceptedHello only after the answer was sent without error.
  if (auto sent = control.send(answer); !sent.ok()) return base::Err{HandshakeError::transport(sent.error())};
  return accepted;
}

// The port is passed in because AcceptedHello does not hold it. For the message to equal the one
// sent, it must be the offer's video_port.
protocol::control::HelloAccept to_hello_accept(const AcceptedHello& accepted, std::uint16_t video_port) {
  protocol::control::HelloAccept accept;
  accept.session_id = accepted.session_id;
  accept.video_port = video_port;
  accept.codec = accepted.codec;
  accept.stream_width = accepted.stream_width;
  accept.stream_height = accepted.stream_height;
  accept.frame_rate_millihertz = accepted.frame_rate_millihertz;
  accept.orientation = {accepted.orientation, accepted.follow_rotation};
  accept.pointer_forwarding = accepted.pointer_forwarding;
  return accept;
}

}  // namespace host_core::handshake
