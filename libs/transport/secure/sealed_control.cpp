/*
 * Wraps a control channel so that each message is encoded, encrypted and sent inside a sealed
 * message, and undone in reverse on receipt. Each direction has its own key and its own counter,
 * from which the nonces come. The counter is not sent along: both ends count in step, so a lost,
 * repeated or reordered message fails to open. Handshake and sealed messages are refused as
 * content in both directions.
 */
#include "transport/secure/sealed_control.hpp"

#include <limits>
#include <variant>

namespace transport::secure::sealed_control {
namespace {

using protocol::control::ControlMessage;

// Tags 9, 10 and 11 belong to the layer below the sealed channel.
bool is_handshake_layer(const ControlMessage& message) {
  return std::holds_alternative<protocol::control::HandshakeStart>(message) ||
         std::holds_alternative<protocol::control::Handshake>(message) ||
         std::holds_alternative<protocol::control::Sealed>(message);
}

}  // namespace

// Returns the nonce for the current count, then advances. At the largest 64-bit value it gives
// nothing, because wrapping round would repeat a nonce under the same key.
std::optional<keys::Nonce> Direction::next_nonce() {
  if (next_ == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return keys::nonce(next_++);
}

SealedControl::SealedControl(std::shared_ptr<control::ControlChannel> inner, const keys::Key& send_key,
                             const keys::Key& recv_key)
    : inner_(std::move(inner)), send_(send_key), recv_(recv_key) {}

base::Result<void, TransportError> SealedControl::send(const ControlMessage& message) {
  if (is_handshake_layer(message))
    return base::Err{TransportError::protocol(protocol::ProtocolError::invalid_field("sealed message"))};
  auto body = protocol::control::encode_body(message);
  if (!body.ok()) return base::Err{TransportError::protocol(body.error())};

  protocol::control::Sealed sealed;
  sealed.payload = std::move(*body);
  std::size_t length = sealed.payload.size();
  sealed.payload.resize(length + detail::kTagBytes);
  // Both spans are taken after the resize, which may move the buffer. For a 100-byte body, data
  // covers bytes 0 to 99 and the tag starts at byte 100; sealing works in place.
  auto data = std::span(sealed.payload).first(length);
  auto tag = std::span(sealed.payload).subspan(length).first<detail::kTagBytes>();

  // One lock from the nonce to the wire, so that wire order is counter order.
  std::lock_guard lock(send_lock_);
  std::optional<keys::Nonce> nonce = send_.next_nonce();
  if (!nonce) return base::Err{TransportError::closed()};
  if (!send_.cipher().seal(*nonce, {}, data, tag)) return base::Err{TransportError::unauthenticated()};
  return inner_->send(ControlMessage(std::move(sealed)));
}

base::Result<std::optional<ControlMessage>, TransportError> SealedControl::recv(std::chrono::microseconds timeout) {
  auto received = inner_->recv(timeout);
  // Errors and an empty result pass through unchanged and use up no nonce.
  if (!received.ok() || !received->has_value()) return received;
  auto* sealed = std::get_if<protocol::control::Sealed>(&**received);
  // After the handshake nothing travels in the clear.
  if (sealed == nullptr || sealed->payload.size() < detail::kTagBytes)
    return base::Err{TransportError::unauthenticated()};

  // Cannot wrap below zero, since shorter payloads were refused above.
  std::size_t length = sealed->payload.size() - detail::kTagBytes;
  auto data = std::span(sealed->payload).first(length);
  auto tag = std::span<const std::uint8_t>(sealed->payload).subspan(length).first<detail::kTagBytes>();
  {
    std::lock_guard lock(recv_lock_);
    std::optional<keys::Nonce> nonce = recv_.next_nonce();
    if (!nonce) return base::Err{TransportError::closed()};
    // The nonce is spent even when opening fails, so the counter moves once for each sealed
    // message that arrives.
    if (!recv_.cipher().open(*nonce, {}, data, tag)) return base::Err{TransportError::unauthenticated()};
  }

  // The payload was decrypted in place, so data now holds the plain body. Decoding comes only
  // after the tag has been checked.
  auto message = protocol::control::decode_message(data);
  if (!message.ok()) return base::Err{TransportError::protocol(message.error())};
  if (is_handshake_layer(*message)) return base::Err{TransportError::unauthenticated()};
  return std::optional<ControlMessage>(std::move(*message));
}

}  // namespace transport::secure::sealed_control
