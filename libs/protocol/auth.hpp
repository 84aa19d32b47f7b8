#pragma once
// The authentication exchange after the secure handshake (control tags 12 to
// 15) and the peer names it carries.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "protocol/error.hpp"

namespace protocol::auth {

inline constexpr std::size_t kMaxPeerNameLen = 64;
inline constexpr std::size_t kSpake2MessageSize = 33;
inline constexpr std::size_t kProofSize = 32;

enum class PairingMethod : std::uint8_t { NoPairing = 0, Code = 1, WithoutCode = 2 };

// Tag 12, device to host:
//   device_id (8) | flags (1): bit 0 paired, bits 1-2 pairing_method |
//   spake2_message (33, method Code only) | name length (1) | device_name
struct Introduce {
  std::uint64_t device_id = 0;
  bool paired = false;  // the device holds a pairing with this host
  PairingMethod pairing_method = PairingMethod::NoPairing;
  std::array<std::uint8_t, kSpake2MessageSize> spake2_message{};  // method Code only
  std::string device_name;

  friend bool operator==(const Introduce&, const Introduce&) = default;
};

// Tag 13, host to device: spake2_message (33) | proof (32).
struct PairChallenge {
  std::array<std::uint8_t, kSpake2MessageSize> spake2_message{};
  std::array<std::uint8_t, kProofSize> proof{};

  friend bool operator==(const PairChallenge&, const PairChallenge&) = default;
};

// Tag 14, device to host: proof (32).
struct PairProof {
  std::array<std::uint8_t, kProofSize> proof{};

  friend bool operator==(const PairProof&, const PairProof&) = default;
};

enum class AuthStatus : std::uint8_t {
  Accepted = 0,
  PairingRequired = 1,
  WrongCode = 2,
  PairingClosed = 3,
};

// "Accepted", "PairingRequired", "WrongCode", "PairingClosed".
std::string_view to_string(AuthStatus status);

// Tag 15, host to device:
//   status + 1 (1) | flags (1): bit 0 pairing_without_code | host_id (8) |
//   name length (1) | host_name
struct AuthResult {
  AuthStatus status = AuthStatus::Accepted;
  bool pairing_without_code = false;
  std::uint64_t host_id = 0;
  std::string host_name;

  friend bool operator==(const AuthResult&, const AuthResult&) = default;
};

// A peer name is 1..64 bytes of UTF-8 without control characters (below 32,
// DEL, 128..159). Errors name `field`, which must be a string literal.
base::Result<void, ProtocolError> check_peer_name(std::string_view name, std::string_view field);
base::Result<void, ProtocolError> push_name(std::string_view name, std::string_view field,
                                            base::Bytes& out);
base::Result<std::string, ProtocolError> read_name(base::ByteReader& in, std::string_view field);

base::Result<void, ProtocolError> encode_introduce(const Introduce& intro, base::Bytes& out);
base::Result<Introduce, ProtocolError> decode_introduce(base::ByteReader& in);

base::Result<PairChallenge, ProtocolError> decode_pair_challenge(base::ByteReader& in);

base::Result<void, ProtocolError> encode_auth_result(const AuthResult& result, base::Bytes& out);
base::Result<AuthResult, ProtocolError> decode_auth_result(base::ByteReader& in);

}  // namespace protocol::auth
