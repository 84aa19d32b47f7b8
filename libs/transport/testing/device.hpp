#pragma once
// The device's side of a link, for tests that run a real device against the
// host in-process: the initiator of the secure handshake over any control
// channel, giving the device's session keys.

#include <chrono>
#include <memory>

#include "base/result.hpp"
#include "transport/control.hpp"
#include "transport/secure/handshake.hpp"
#include "transport/secure/keys.hpp"
#include "transport/secure/noise.hpp"
#include "transport/secure/sealed_control.hpp"

namespace transport::testing {

inline constexpr std::chrono::microseconds kHandshakeTimeout = std::chrono::seconds(5);

// Sends HandshakeStart, reads the host's answer, sends the last message and
// establishes as initiator. A Reject from the host gives Rejected; any other
// message UnexpectedMessage; silence TimedOut.
base::Result<secure::handshake::Established, secure::handshake::HandshakeError> device_handshake(
    control::ControlChannel& channel, const secure::keys::Identity& identity,
    std::chrono::microseconds timeout = kHandshakeTimeout);

// The same with an initiator state the test built (fixed keys, injected DH).
base::Result<secure::handshake::Established, secure::handshake::HandshakeError> device_handshake(
    control::ControlChannel& channel, secure::noise::HandshakeState state,
    std::chrono::microseconds timeout = kHandshakeTimeout);

// An initiator that presents the all-zero static key, a point of small order:
// its DH with that key gives zero, as X25519 would, so the handshake itself
// verifies and only the small-order check can refuse it.
secure::noise::HandshakeState small_order_initiator();

// The host's side of the exchange, reduced to the handshake (no Reject, no
// pairing): for the transport's own tests.
base::Result<secure::handshake::Established, secure::handshake::HandshakeError> host_handshake(
    control::ControlChannel& channel, const secure::keys::Identity& identity,
    std::chrono::microseconds timeout = kHandshakeTimeout);

// The device's sealed control channel from its keys.
std::shared_ptr<secure::sealed_control::SealedControl> device_sealed_control(
    std::shared_ptr<control::ControlChannel> channel, const secure::keys::SessionKeys& keys);

}  // namespace transport::testing
