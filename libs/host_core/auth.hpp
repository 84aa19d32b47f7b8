#pragma once
// Authenticating a device on a new link: the responder side of the secure
// handshake in the clear, then, sealed, the device's introduction and the
// verdict: a known device is admitted, a new one paired with the code shown
// on the host (or without a code over a trusted cable), anything else refused.
// Runs on the thread that serves the link; many links may run it at once
// against one HostSecurity.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "host_core/pairing.hpp"
#include "protocol/auth.hpp"
#include "transport/control.hpp"
#include "transport/error.hpp"
#include "transport/secure/handshake.hpp"
#include "transport/secure/sealed_control.hpp"
#include "transport/secure/store.hpp"

namespace host_core::pairing {

struct AuthenticatedDevice {
  PairedPeer peer;
  std::shared_ptr<transport::secure::sealed_control::SealedControl> control;
  transport::secure::keys::Key video_send;
  transport::secure::keys::Key video_recv;
  bool newly_paired = false;
};

class AuthError {
 public:
  struct Handshake {
    transport::secure::handshake::HandshakeError error;
  };
  struct OtherVersion {};
  struct Transport {
    transport::TransportError error;
  };
  struct NotPaired {
    std::string name;
    protocol::auth::AuthStatus status = protocol::auth::AuthStatus::PairingRequired;
    bool key_changed = false;
  };
  struct WrongCode {
    std::string name;
  };
  struct Store {
    StoreError error;
  };
  using Variant = std::variant<Handshake, OtherVersion, Transport, NotPaired, WrongCode, Store>;

  template <class T>
  AuthError(T v) : v_(std::move(v)) {}

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  std::string text() const;

 private:
  Variant v_;
};

template <class T>
using AuthResult = base::Result<T, AuthError>;

// `cable_trusted` only for a link over the accessory cable. Each wait for a
// message from the device is bounded by `timeout`, counted afresh.
AuthResult<AuthenticatedDevice> authenticate(std::shared_ptr<transport::control::ControlChannel> channel,
                                             HostSecurity& security, bool cable_trusted,
                                             std::chrono::microseconds timeout);

// The code exchange; gives the generation of the code that was used.
AuthResult<std::uint64_t> pair_with_code(transport::control::ControlChannel& sealed, HostSecurity& security,
                                         const std::string& name,
                                         std::span<const std::uint8_t, 33> spake2_message,
                                         std::span<const std::uint8_t, 32> handshake_hash,
                                         std::chrono::microseconds timeout);

struct UnknownDevice {
  std::string name;
  PublicKey key;
  std::optional<PairedPeer> same_id_other_key;
};

// Sends the refusal (which may open a new code) and gives the error to return.
AuthError refuse_unknown(transport::control::ControlChannel& sealed, HostSecurity& security,
                         const UnknownDevice& device, bool cable_pairing);

}  // namespace host_core::pairing
