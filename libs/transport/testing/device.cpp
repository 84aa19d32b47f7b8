/*
 * Plays either side of the three-message handshake over a control channel, so that both ends can
 * run in one process. The device writes first, reads the host's answer and writes last, while the
 * host mirrors these steps; both then turn the finished state into an Established result. One
 * handshake state must see the messages in exactly this order, and a failure at any step ends the
 * attempt. The time-out applies to each receive and not to the whole exchange.
 */
#include "transport/testing/device.hpp"

#include <variant>

#include "base/random.hpp"

namespace transport::testing {
namespace {

using secure::handshake::HandshakeError;
using Outcome = base::Result<secure::handshake::Established, HandshakeError>;
namespace control_msg = protocol::control;

// One message within the time-out, or the handshake error for its absence.
base::Result<control_msg::ControlMessage, HandshakeError> receive(control::ControlChannel& channel,
                                                                 std::chrono::microseconds timeout) {
  auto received = channel.recv(timeout);
  // Two levels are unpacked: a failed result is a transport error, while a good result holding
  // nothing means that the time ran out.
  if (!received.ok()) return base::Err{HandshakeError::transport(received.error())};
  if (!received->has_value()) return base::Err{HandshakeError::timed_out()};
  return std::move(**received);
}

}  // namespace

Outcome device_handshake(control::ControlChannel& channel, const secure::keys::Identity& identity,
                         std::chrono::microseconds timeout) {
  // The flag is false for the device and true for the host, here and in establish; the two calls
  // on one side must agree.
  auto state = secure::handshake::builder_state(identity.secret(), false);
  if (!state.ok()) return base::Err{state.error()};
  return device_handshake(channel, std::move(state).value(), timeout);
}

Outcome device_handshake(control::ControlChannel& channel, secure::noise::HandshakeState state,
                         std::chrono::microseconds timeout) {
  base::Bytes first;
  // The size is checked before the copy because std::copy writes into start.message without any
  // bound of its own.
  if (!state.write_message({}, first).ok() || first.size() != control_msg::kHandshakeStartMessageSize)
    return base::Err{HandshakeError::failed("cannot write the first message")};
  control_msg::HandshakeStart start;
  std::copy(first.begin(), first.end(), start.message.begin());
  if (auto sent = channel.send(start); !sent.ok()) return base::Err{HandshakeError::transport(sent.error())};

  auto answer = receive(channel, timeout);
  if (!answer.ok()) return base::Err{answer.error()};
  // Tested before the expected type so that the host's reason and version reach the caller;
  // otherwise a refusal would end as an unexpected message.
  if (auto* reject = std::get_if<control_msg::Reject>(&*answer))
    return base::Err{HandshakeError::rejected(reject->reason, reject->host_version)};
  auto* second = std::get_if<control_msg::Handshake>(&*answer);
  if (second == nullptr) return base::Err{HandshakeError::unexpected_message()};
  auto payload = state.read_message(second->message);
  if (!payload.ok()) return base::Err{HandshakeError::failed("the host's answer did not verify")};
  // Handshake messages carry no payload here, so one that verifies but brings data is still
  // refused.
  if (!payload->empty()) return base::Err{HandshakeError::unexpected_message()};

  control_msg::Handshake last;
  if (!state.write_message({}, last.message).ok())
    return base::Err{HandshakeError::failed("cannot write the last message")};
  if (auto sent = channel.send(last); !sent.ok()) return base::Err{HandshakeError::transport(sent.error())};
  // Nothing is read after the last message, so success means that it was sent, not that the host
  // accepted it.
  return secure::handshake::establish(std::move(state), false);
}

secure::noise::HandshakeState small_order_initiator() {
  base::SecretArray<32> secret;
  base::fill_random(secret.span());
  std::array<std::uint8_t, 32> mine{};
  // A plain copy of the static secret, which the DH function below captures by value, as it has to
  // outlive this call.
  std::copy(secret.data(), secret.data() + 32, mine.begin());
  secure::noise::Builder builder(*secure::noise::parse(secure::handshake::kProtocolName));
  builder.local_private_key(secret.span())
      .prologue(secure::handshake::kPrologue)
      .static_public_override({})
      .dh_function([mine](std::span<const std::uint8_t, 32> secret, std::span<const std::uint8_t, 32> peer) {
        secure::noise::PublicBytes shared{};
        // The secret passed in shows which key is in use. For the static one the zero-initialised
        // output is returned untouched; other secrets, such as ephemeral ones, go through the real
        // X25519.
        if (std::equal(secret.begin(), secret.end(), mine.begin())) return shared;
        (void)secure::detail::x25519(secret, peer, shared);
        return shared;
      });
  return std::move(builder.build_initiator()).value();
}

Outcome host_handshake(control::ControlChannel& channel, const secure::keys::Identity& identity,
                       std::chrono::microseconds timeout) {
  // Waits for the device before building any state. With the default of 5 s for each receive, the
  // two receives together can wait for about 10 s.
  auto opening = receive(channel, timeout);
  if (!opening.ok()) return base::Err{opening.error()};
  auto* start = std::get_if<control_msg::HandshakeStart>(&*opening);
  if (start == nullptr) return base::Err{HandshakeError::unexpected_message()};
  auto state = secure::handshake::builder_state(identity.secret(), true);
  if (!state.ok()) return base::Err{state.error()};
  auto payload = state->read_message(start->message);
  if (!payload.ok()) return base::Err{HandshakeError::failed("the client's first message did not verify")};
  if (!payload->empty()) return base::Err{HandshakeError::unexpected_message()};

  control_msg::Handshake answer;
  if (!state->write_message({}, answer.message).ok())
    return base::Err{HandshakeError::failed("cannot write the answer")};
  if (auto sent = channel.send(answer); !sent.ok()) return base::Err{HandshakeError::transport(sent.error())};

  auto last = receive(channel, timeout);
  if (!last.ok()) return base::Err{last.error()};
  auto* third = std::get_if<control_msg::Handshake>(&*last);
  // The length is checked before the state reads the message, so a wrong size is reported as an
  // unexpected message and not as a failed verification.
  if (third == nullptr || third->message.size() != 64) return base::Err{HandshakeError::unexpected_message()};
  // Reuses payload from the first message; the same state must read this one, since it carries on
  // from the two messages before it.
  payload = state->read_message(third->message);
  if (!payload.ok()) return base::Err{HandshakeError::failed("the client's last message did not verify")};
  if (!payload->empty()) return base::Err{HandshakeError::unexpected_message()};
  return secure::handshake::establish(std::move(state).value(), true);
}

// The keys must come from the device's own result, as send and receive are named from its side.
// The channel pointer is moved into the wrapper, which then shares its ownership.
std::shared_ptr<secure::sealed_control::SealedControl> device_sealed_control(
    std::shared_ptr<control::ControlChannel> channel, const secure::keys::SessionKeys& keys) {
  return std::make_shared<secure::sealed_control::SealedControl>(std::move(channel), keys.control_send,
                                                                 keys.control_recv);
}

}  // namespace transport::testing
