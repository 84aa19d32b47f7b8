#pragma once
// The device's half of authentication and the Hello exchange, for tests that
// play a whole device against the host in-process.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "protocol/auth.hpp"
#include "protocol/control.hpp"
#include "transport/control.hpp"
#include "transport/secure/handshake.hpp"
#include "transport/secure/keys.hpp"
#include "transport/secure/pairing.hpp"
#include "transport/secure/sealed_control.hpp"

namespace host_core::testing {

struct DeviceIntro {
  std::uint64_t device_id = 1;
  std::string name = "Test Pad";
  protocol::auth::PairingMethod method = protocol::auth::PairingMethod::NoPairing;
  bool paired = false;
  // The code the user typed, for PairingMethod::Code.
  const transport::secure::pairing::PairingCode* code = nullptr;
};

struct DeviceLink {
  std::shared_ptr<transport::secure::sealed_control::SealedControl> control;
  transport::secure::keys::SessionKeys keys;
  protocol::auth::AuthResult result;  // the host's verdict
  bool host_proof_verified = false;   // with a code: the host proved it knows it
};

// Runs the initiator handshake, seals the channel, introduces the device (and
// pairs with the code when asked) and reads the host's AuthResult.
base::Result<DeviceLink, std::string> device_connect(std::shared_ptr<transport::control::ControlChannel> raw,
                                                     const transport::secure::keys::Identity& identity,
                                                     const DeviceIntro& intro,
                                                     std::chrono::microseconds timeout = std::chrono::seconds(5));

// Sends the Hello and gives the host's answer: a HelloAccept or a Reject.
base::Result<protocol::control::ControlMessage, std::string> device_hello(
    transport::control::ControlChannel& control, const protocol::control::Hello& hello,
    std::chrono::microseconds timeout = std::chrono::seconds(5));

// A Hello for a 2732 x 2048, 120 Hz panel decoding H.264 and HEVC.
protocol::control::Hello sample_hello();

}  // namespace host_core::testing
