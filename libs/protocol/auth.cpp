#include "protocol/auth.hpp"

#include "base/utf8.hpp"
#include "protocol/detail/read.hpp"

namespace protocol::auth {

using detail::invalid;

namespace {
constexpr std::uint8_t kIntroducePaired = 1u << 0;
constexpr std::uint8_t kIntroduceMaxFlags = 7;
}  // namespace

std::string_view to_string(AuthStatus status) {
  switch (status) {
    case AuthStatus::Accepted: return "Accepted";
    case AuthStatus::PairingRequired: return "PairingRequired";
    case AuthStatus::WrongCode: return "WrongCode";
    case AuthStatus::PairingClosed: return "PairingClosed";
  }
  return "unknown";
}

base::Result<void, ProtocolError> check_peer_name(std::string_view name, std::string_view field) {
  if (name.empty() || name.size() > kMaxPeerNameLen) return invalid(field);
  base::utf8::Cursor cursor(name);
  while (auto cp = cursor.next()) {
    if (!cp->valid || base::utf8::is_control(cp->value)) return invalid(field);
  }
  return base::ok;
}

base::Result<void, ProtocolError> push_name(std::string_view name, std::string_view field,
                                            base::Bytes& out) {
  SW_TRY_VOID(check_peer_name(name, field));
  base::ByteWriter(out).u8(static_cast<std::uint8_t>(name.size())).text(name);
  return base::ok;
}

base::Result<std::string, ProtocolError> read_name(base::ByteReader& in, std::string_view field) {
  SW_PROTO_READ(length, in.u8());
  if (length == 0 || length > kMaxPeerNameLen) return invalid(field);
  SW_PROTO_READ(bytes, in.bytes(length));
  const std::string_view name = base::as_chars(bytes);
  SW_TRY_VOID(check_peer_name(name, field));
  return std::string(name);
}

base::Result<void, ProtocolError> encode_introduce(const Introduce& intro, base::Bytes& out) {
  SW_TRY_VOID(check_peer_name(intro.device_name, "device name"));
  const auto method = static_cast<std::uint8_t>(intro.pairing_method);
  if (method > 2) return invalid("pairing method");
  const std::uint8_t flags =
      static_cast<std::uint8_t>(method * 2 + (intro.paired ? kIntroducePaired : 0));
  out.reserve(out.size() + 8 + 1 + kSpake2MessageSize + 1 + intro.device_name.size());
  base::ByteWriter w(out);
  w.u64(intro.device_id).u8(flags);
  if (intro.pairing_method == PairingMethod::Code) w.bytes(intro.spake2_message);
  w.u8(static_cast<std::uint8_t>(intro.device_name.size())).text(intro.device_name);
  return base::ok;
}

base::Result<Introduce, ProtocolError> decode_introduce(base::ByteReader& in) {
  Introduce intro;
  SW_PROTO_READ(device_id, in.u64());
  SW_PROTO_READ(flags, in.u8());
  if (flags > kIntroduceMaxFlags) return invalid("introduce flags");
  const std::uint8_t method = static_cast<std::uint8_t>(flags >> 1);
  if (method == 3) return invalid("pairing method");
  intro.device_id = device_id;
  intro.paired = (flags & kIntroducePaired) != 0;
  intro.pairing_method = static_cast<PairingMethod>(method);
  if (intro.pairing_method == PairingMethod::Code) {
    SW_PROTO_READ(message, in.array<kSpake2MessageSize>());
    intro.spake2_message = message;
  }
  SW_PROTO_TRY(name, read_name(in, "device name"));
  intro.device_name = std::move(name);
  return intro;
}

base::Result<PairChallenge, ProtocolError> decode_pair_challenge(base::ByteReader& in) {
  SW_PROTO_READ(message, in.array<kSpake2MessageSize>());
  SW_PROTO_READ(proof, in.array<kProofSize>());
  return PairChallenge{message, proof};
}

base::Result<void, ProtocolError> encode_auth_result(const AuthResult& result, base::Bytes& out) {
  SW_TRY_VOID(check_peer_name(result.host_name, "host name"));
  out.reserve(out.size() + 1 + 1 + 8 + 1 + result.host_name.size());
  base::ByteWriter(out)
      .u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(result.status) + 1))
      .u8(result.pairing_without_code ? 1 : 0)
      .u64(result.host_id)
      .u8(static_cast<std::uint8_t>(result.host_name.size()))
      .text(result.host_name);
  return base::ok;
}

base::Result<AuthResult, ProtocolError> decode_auth_result(base::ByteReader& in) {
  AuthResult result;
  SW_PROTO_READ(status, in.u8());
  if (status == 0 || status > 4) return invalid("auth status");
  SW_PROTO_READ(flags, in.u8());
  if (flags > 1) return invalid("auth flags");
  SW_PROTO_READ(host_id, in.u64());
  SW_PROTO_TRY(name, read_name(in, "host name"));
  result.status = static_cast<AuthStatus>(status - 1);
  result.pairing_without_code = flags == 1;
  result.host_id = host_id;
  result.host_name = std::move(name);
  return result;
}

}  // namespace protocol::auth
