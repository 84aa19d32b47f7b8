#include "host_core/auth.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/gcc_false_positive.hpp"
#include "transport/secure/pairing.hpp"

namespace host_core::pairing {
namespace {

namespace msg = protocol::control;
using protocol::auth::AuthStatus;
using transport::TransportError;
using HsError = transport::secure::handshake::HandshakeError;

constexpr std::size_t kThirdNoiseMessage = 64;

msg::AuthResult verdict(const HostSecurity& security, AuthStatus status, bool without_code = false) {
  return msg::AuthResult{status, without_code, security.label().host_id, security.label().name};
}

// Refusals are best effort: the device may already be gone.
void send_quietly(transport::control::ControlChannel& channel, const msg::ControlMessage& m) { (void)channel.send(m); }

AuthError handshake_error(HsError e) { return AuthError::Handshake{std::move(e)}; }

}  // namespace

std::string AuthError::text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Handshake>) return v.error.text();
        if constexpr (std::is_same_v<T, OtherVersion>) return "the client uses another protocol version";
        if constexpr (std::is_same_v<T, Transport>) return v.error.text();
        if constexpr (std::is_same_v<T, NotPaired>)
          return fmt::format("{} is not paired ({}){}", v.name, protocol::auth::to_string(v.status),
                             v.key_changed ? ", and its key changed" : "");
        if constexpr (std::is_same_v<T, WrongCode>) return fmt::format("{} used a wrong pairing code", v.name);
        if constexpr (std::is_same_v<T, Store>) return v.error.text();
      },
      v_);
}

AuthResult<std::uint64_t> pair_with_code(transport::control::ControlChannel& sealed, HostSecurity& security,
                                         const std::string& name, std::span<const std::uint8_t, 33> spake2_message,
                                         std::span<const std::uint8_t, 32> handshake_hash,
                                         std::chrono::microseconds timeout) {
  std::optional<PairingGate::Attempt> attempt;
  {
    auto gate = security.lock_gate();
    attempt = gate->take_attempt(security.now());
  }
  if (!attempt) {
    send_quietly(sealed, verdict(security, AuthStatus::PairingClosed));
    return base::Err{AuthError(AuthError::NotPaired{name, AuthStatus::PairingClosed, false})};
  }

  const std::uint64_t generation = attempt->generation;
  // The exchange: any failure but a failed send of the challenge is a wrong code.
  std::optional<AuthError> failure;
  {
    auto answer = transport::secure::pairing::HostPairing::answer(attempt->code, spake2_message, handshake_hash);
    attempt.reset();  // the code's copy is wiped here
    if (!answer) {
      failure = AuthError::WrongCode{name};
    } else {
      msg::PairChallenge challenge;
      std::copy(answer->message.begin(), answer->message.end(), challenge.spake2_message.begin());
      challenge.proof = answer->proof;
      if (auto sent = sealed.send(challenge); !sent.ok()) {
        failure = AuthError::Transport{sent.error()};
      } else {
        auto got = sealed.recv(timeout);
        const msg::PairProof* proof =
            got.ok() && got->has_value() ? std::get_if<msg::PairProof>(&**got) : nullptr;
        if (proof == nullptr || !answer->pairing.verify(proof->proof)) failure = AuthError::WrongCode{name};
      }
    }
  }
  if (!failure) return generation;  // the attempt stays taken; commit closes the gate

  std::uint8_t attempts_left;
  {
    auto gate = security.lock_gate();
    attempts_left = gate->record_failure(security.now());
  }
  send_quietly(sealed, verdict(security, AuthStatus::WrongCode));
  security.emit(WrongCode{name, attempts_left});
  if (attempts_left == 0) security.emit(Closed{});
  // Moving the error's variant reads an empty alternative as unset (std::variant).
  SW_GCC_FALSE_POSITIVE("-Wmaybe-uninitialized")
  return base::Err{std::move(*failure)};
  SW_GCC_FALSE_POSITIVE_END
}

AuthError refuse_unknown(transport::control::ControlChannel& sealed, HostSecurity& security,
                         const UnknownDevice& device, bool cable_pairing) {
  if (device.same_id_other_key)
    security.emit(KeyChanged{device.name, device.same_id_other_key->key, device.key});

  enum class Open { None, Opened, Already } open = Open::None;
  std::optional<PairingCode> opened;
  Duration lifetime{};
  {
    auto gate = security.lock_gate();
    const Instant now = security.now();
    if (gate->valid_code(now) != nullptr) {
      open = Open::Already;
    } else if (gate->may_open_by_itself(now)) {
      opened = gate->open_new(now);
      open = Open::Opened;
    }
    lifetime = gate->settings.lifetime;
  }

  AuthStatus status = AuthStatus::PairingRequired;
  if (open == Open::None) status = cable_pairing ? AuthStatus::PairingRequired : AuthStatus::PairingClosed;
  if (open == Open::Opened) security.emit(CodeShown{std::move(*opened), device.name, lifetime});
  send_quietly(sealed, verdict(security, status, cable_pairing));
  return AuthError::NotPaired{device.name, status, device.same_id_other_key.has_value()};
}

AuthResult<AuthenticatedDevice> authenticate(std::shared_ptr<transport::control::ControlChannel> channel,
                                             HostSecurity& security, bool cable_trusted,
                                             std::chrono::microseconds timeout) {
  namespace hs = transport::secure::handshake;
  using transport::secure::sealed_control::SealedControl;

  // 1. The first message, in the clear.
  auto first = channel->recv(timeout);
  if (!first.ok()) {
    const TransportError& e = first.error();
    if (e.kind() == TransportError::Kind::Protocol) {
      if (e.protocol_error().kind == protocol::ProtocolError::Kind::VersionMismatch) {
        send_quietly(*channel, msg::Reject{protocol::kProtocolVersion, msg::RejectReason::UnsupportedVersion});
        return base::Err{AuthError(AuthError::OtherVersion{})};
      }
      send_quietly(*channel, msg::Reject{protocol::kProtocolVersion, msg::RejectReason::InvalidHello});
      return base::Err{handshake_error(HsError::unexpected_message())};
    }
    return base::Err{AuthError(AuthError::Transport{e})};
  }
  if (!first->has_value()) return base::Err{handshake_error(HsError::timed_out())};
  const auto* start = std::get_if<msg::HandshakeStart>(&**first);
  if (start == nullptr) {
    send_quietly(*channel, msg::Reject{protocol::kProtocolVersion, msg::RejectReason::InvalidHello});
    return base::Err{handshake_error(HsError::unexpected_message())};
  }

  // 2-5. The three Noise messages.
  auto state = hs::builder_state(security.keyring()->identity().secret(), true);
  if (!state.ok()) return base::Err{handshake_error(state.error())};
  auto payload = state->read_message(start->message);
  if (!payload.ok()) return base::Err{handshake_error(HsError::failed("the client's first message did not verify"))};
  if (!payload->empty()) return base::Err{handshake_error(HsError::unexpected_message())};
  base::Bytes answer;
  if (!state->write_message({}, answer).ok())
    return base::Err{handshake_error(HsError::failed("cannot write the answer"))};
  if (auto sent = channel->send(msg::Handshake{std::move(answer)}); !sent.ok())
    return base::Err{handshake_error(HsError::transport(sent.error()))};

  auto third = channel->recv(timeout);
  if (!third.ok()) {
    // Only a tag that names no message is an unexpected message; any other
    // failure to read one is the channel's.
    const TransportError& e = third.error();
    if (e.kind() == TransportError::Kind::Protocol &&
        e.protocol_error().kind == protocol::ProtocolError::Kind::UnknownMessage)
      return base::Err{handshake_error(HsError::unexpected_message())};
    return base::Err{handshake_error(HsError::transport(e))};
  }
  if (!third->has_value()) return base::Err{handshake_error(HsError::timed_out())};
  const auto* last = std::get_if<msg::Handshake>(&**third);
  if (last == nullptr || last->message.size() != kThirdNoiseMessage)
    return base::Err{handshake_error(HsError::unexpected_message())};
  auto last_payload = state->read_message(last->message);
  if (!last_payload.ok())
    return base::Err{handshake_error(HsError::failed("the client's last message did not verify"))};
  if (!last_payload->empty()) return base::Err{handshake_error(HsError::unexpected_message())};

  auto established = hs::establish(std::move(*state), true);
  if (!established.ok()) return base::Err{handshake_error(established.error())};
  hs::Established& link = *established;

  // 7. Sealed from here on.
  auto sealed = std::make_shared<SealedControl>(channel, link.keys.control_send, link.keys.control_recv);

  // 8. The introduction.
  auto intro_msg = sealed->recv(timeout);
  if (!intro_msg.ok()) return base::Err{AuthError(AuthError::Transport{intro_msg.error()})};
  if (!intro_msg->has_value()) return base::Err{handshake_error(HsError::timed_out())};
  const auto* intro = std::get_if<msg::Introduce>(&**intro_msg);
  if (intro == nullptr)
    return base::Err{AuthError(
        AuthError::Transport{TransportError::protocol(protocol::ProtocolError::invalid_field("introduce"))})};

  // 9. Who is it?
  Keyring& keyring = *security.keyring();
  std::optional<PairedPeer> known = keyring.peer(link.peer);
  std::optional<PairedPeer> same_id;
  if (!known) {
    for (const PairedPeer& p : keyring.peers())
      if (p.device_id == intro->device_id) {
        same_id = p;
        break;
      }
  }
  bool cable_pairing;
  {
    auto gate = security.lock_gate();
    cable_pairing = cable_trusted && gate->settings.cable_pairing;
  }

  const auto accept = [&](PairedPeer peer, bool newly_paired) -> AuthResult<AuthenticatedDevice> {
    if (auto sent = sealed->send(verdict(security, AuthStatus::Accepted)); !sent.ok())
      return base::Err{AuthError(AuthError::Transport{sent.error()})};
    return AuthenticatedDevice{std::move(peer), sealed, std::move(link.keys.video_send),
                               std::move(link.keys.video_recv), newly_paired};
  };
  const auto remember = [&]() -> AuthResult<PairedPeer> {
    auto saved = keyring.remember(PairedPeer::now(link.peer, intro->device_id, intro->device_name));
    if (!saved.ok()) return base::Err{AuthError(AuthError::Store{saved.error()})};
    return std::move(saved).value();  // as stored: its last use may have been raised
  };
  const UnknownDevice unknown{intro->device_name, link.peer, same_id};

  switch (intro->pairing_method) {
    case protocol::auth::PairingMethod::NoPairing: {
      if (!known || !intro->paired) return base::Err{refuse_unknown(*sealed, security, unknown, cable_pairing)};
      PairedPeer peer = *known;
      if (intro->device_name != peer.name) {
        auto renamed = keyring.rename(link.peer, intro->device_name);
        if (renamed.ok() && *renamed) peer.name = intro->device_name;
      }
      return accept(std::move(peer), false);
    }
    case protocol::auth::PairingMethod::Code: {
      auto generation = pair_with_code(*sealed, security, intro->device_name, intro->spake2_message, link.hash, timeout);
      if (!generation.ok()) return base::Err{std::move(generation).error()};
      bool fresh;
      {
        auto gate = security.lock_gate();
        fresh = gate->commit(*generation, security.now());
      }
      if (!fresh) {
        send_quietly(*sealed, verdict(security, AuthStatus::PairingClosed));
        return base::Err{AuthError(AuthError::NotPaired{intro->device_name, AuthStatus::PairingClosed, false})};
      }
      auto peer = remember();
      if (!peer.ok()) return base::Err{std::move(peer).error()};
      security.emit(Paired{*peer});
      security.emit(Closed{});
      return accept(std::move(*peer), true);
    }
    case protocol::auth::PairingMethod::WithoutCode: {
      if (!cable_pairing) return base::Err{refuse_unknown(*sealed, security, unknown, false)};
      auto peer = remember();
      if (!peer.ok()) return base::Err{std::move(peer).error()};
      security.emit(Paired{*peer});
      return accept(std::move(*peer), true);
    }
  }
  return base::Err{refuse_unknown(*sealed, security, unknown, cable_pairing)};
}

}  // namespace host_core::pairing
