/*
 * Prepares a Noise handshake state and later turns the finished state into session keys, reporting
 * problems as values with a fixed cause. builder_state() makes the state, the caller drives the
 * messages through it, and establish() consumes it. Pass the same `responder` to both calls,
 * because the key derivation takes the role too.
 */
#include "transport/secure/handshake.hpp"

#include <optional>

namespace transport::secure::handshake {

// std::visit needs an overload for each alternative, so a new kind of error does not compile until
// it has a text here.
std::string HandshakeError::text() const {
  struct Visitor {
    std::string operator()(const Transport& t) const { return t.error.text(); }
    std::string operator()(const TimedOut&) const {
      return "the peer did not finish the secure handshake in time";
    }
    std::string operator()(const Cancelled&) const { return "cancelled"; }
    std::string operator()(const Rejected& r) const {
      return fmt::format("the host refused the session: {} (host protocol version {})",
                         protocol::control::to_string(r.reason), r.host_version);
    }
    std::string operator()(const UnexpectedMessage&) const {
      return "unexpected message during the secure handshake";
    }
    std::string operator()(const Failed& f) const { return fmt::format("the secure handshake failed: {}", f.cause); }
  };
  return std::visit(Visitor{}, v_);
}

std::ostream& operator<<(std::ostream& out, const HandshakeError& e) { return out << e.text(); }

base::Result<noise::HandshakeState, HandshakeError> builder_state(std::span<const std::uint8_t, 32> secret,
                                                                  bool responder) {
  std::optional<noise::Params> params = noise::parse(kProtocolName);
  if (!params) return base::Err{HandshakeError::failed(kUnsupportedParameters)};
  // The builder keeps its own copy of the secret and wipes it when it goes.
  noise::Builder builder(std::move(*params));
  // Noise hashes the prologue into the handshake, so peers whose prologues differ, for instance in
  // the version, fail authentication instead of agreeing on keys.
  builder.local_private_key(secret).prologue(kPrologue);
  auto state = responder ? builder.build_responder() : builder.build_initiator();
  // The builder's own error is dropped: Failed holds only a view, which needs a text that outlives
  // it.
  if (!state.ok()) return base::Err{HandshakeError::failed(kCannotSetUp)};
  return std::move(state).value();
}

base::Result<Established, HandshakeError> establish(noise::HandshakeState&& state, bool responder) {
  // Owned here, so it goes whichever way this returns.
  noise::HandshakeState done = std::move(state);
  if (!done.is_finished()) return base::Err{HandshakeError::failed(kNotFinished)};
  const auto& remote = done.remote_static();
  if (!remote || remote->size() != keys::kKeyBytes) return base::Err{HandshakeError::failed(kNoStaticKey)};
  keys::PublicKey peer(*remote);
  // With a small-order key the X25519 result would not depend on our secret, so such a peer is
  // refused before keys are derived.
  if (!peer.is_acceptable()) return base::Err{HandshakeError::failed(kSmallOrder)};
  const auto& hash = done.handshake_hash();
  if (hash.size() != 32) return base::Err{HandshakeError::failed(kHashLength)};
  base::SecretArray<64> split = done.raw_split();
  Established out{keys::SessionKeys::derive(split.span(), hash, responder), peer, hash};
  return out;
}

}  // namespace transport::secure::handshake
