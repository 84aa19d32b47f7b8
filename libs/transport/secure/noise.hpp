#pragma once
// A compact Noise framework (revision 34): CipherState, SymmetricState and
// HandshakeState for the 25519 / ChaChaPoly / BLAKE2s suite. The handshake
// patterns are data, but only what the secure transport speaks is accepted by
// `parse`. Transport-phase cipher states are not built: callers take the raw
// split and derive keys of their own.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "transport/secure/detail/crypto.hpp"

namespace transport::secure::noise {

inline constexpr std::size_t kDhBytes = 32;
inline constexpr std::size_t kHashBytes = 32;
inline constexpr std::size_t kTagBytes = 16;
// Noise's own limit on one handshake or transport message.
inline constexpr std::size_t kMaxMessageBytes = 65535;

using PublicBytes = std::array<std::uint8_t, kDhBytes>;

enum class Token : std::uint8_t { E, S, EE, ES, SE, SS };
enum class Error : std::uint8_t {
  kNotYourTurn,    // writing when a read is due, or the other way round
  kFinished,       // the handshake has no message left
  kTooShort,       // the message ends before a key or a tag
  kTooLong,        // more than Noise allows in one message
  kDecrypt,        // a tag did not authenticate
  kMissingKey,     // a pattern needs a key nobody supplied
  kBroken,         // an earlier message failed; Noise allows no retry
};
std::string_view to_string(Error error);

struct Pattern {
  std::string_view name;
  // Tokens of each message, the initiator's first.
  std::vector<std::vector<Token>> messages;
};

// The parameters a protocol name selects.
struct Params {
  std::string name;
  Pattern pattern;
};

// Parses "Noise_<pattern>_<dh>_<cipher>_<hash>". Nothing for any name this
// framework cannot run (another pattern, modifiers, another suite).
std::optional<Params> parse(std::string_view protocol_name);

// Noise's ChaChaPoly nonce: 4 zero bytes, then the counter little-endian.
// Unlike the sealed channels' nonce, which is big-endian.
std::array<std::uint8_t, 12> cipher_nonce(std::uint64_t n);

class CipherState {
 public:
  void initialize_key(std::span<const std::uint8_t, 32> key);
  bool has_key() const { return cipher_.has_value(); }
  void set_nonce(std::uint64_t n) { n_ = n; }
  // Appends to `out`. Without a key the text passes unchanged.
  bool encrypt_with_ad(base::ByteSpan ad, base::ByteSpan plaintext, base::Bytes& out);
  bool decrypt_with_ad(base::ByteSpan ad, base::ByteSpan ciphertext, base::Bytes& out);

 private:
  std::optional<detail::ChaChaPoly> cipher_;
  std::uint64_t n_ = 0;
};

class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocol_name);

  void mix_key(base::ByteSpan ikm);
  void mix_hash(base::ByteSpan data);
  bool encrypt_and_hash(base::ByteSpan plaintext, base::Bytes& out);
  bool decrypt_and_hash(base::ByteSpan ciphertext, base::Bytes& out);
  bool has_key() const { return cipher_.has_key(); }
  const std::array<std::uint8_t, kHashBytes>& handshake_hash() const { return h_; }
  // The two keys Split() would install, first then second, as 64 bytes.
  base::SecretArray<64> raw_split() const;

 private:
  base::SecretArray<kHashBytes> ck_;
  std::array<std::uint8_t, kHashBytes> h_{};
  CipherState cipher_;
};

// Replaces X25519 in one handshake; a test can then play a peer that no honest
// key pair could (one whose static key is of small order, say).
using DhFunction = std::function<PublicBytes(std::span<const std::uint8_t, 32> secret,
                                             std::span<const std::uint8_t, 32> peer)>;

class HandshakeState {
 public:
  HandshakeState(HandshakeState&&) noexcept = default;
  HandshakeState& operator=(HandshakeState&&) noexcept = default;

  bool is_initiator() const { return initiator_; }
  bool is_finished() const { return !broken_ && next_ >= pattern_.messages.size(); }
  // Whether the next message is this side's to write.
  bool is_my_turn() const { return !is_finished() && (next_ % 2 == 0) == initiator_; }

  // Writes the next message with `payload`; appends it to `out`.
  base::Result<void, Error> write_message(base::ByteSpan payload, base::Bytes& out);
  // Reads the next message; gives its payload.
  base::Result<base::Bytes, Error> read_message(base::ByteSpan message);

  // The peer's static key, once it was received.
  const std::optional<PublicBytes>& remote_static() const { return rs_; }
  const std::array<std::uint8_t, kHashBytes>& handshake_hash() const { return symmetric_.handshake_hash(); }
  base::SecretArray<64> raw_split() const { return symmetric_.raw_split(); }

 private:
  friend class Builder;
  HandshakeState(const Params& params, bool initiator, base::ByteSpan prologue);
  // Mixes the DH a token names; false when a key it needs is missing.
  bool mix_dh(Token token);
  void dh(bool local_static, const PublicBytes& peer);

  bool initiator_ = false;
  Pattern pattern_;
  std::size_t next_ = 0;
  bool broken_ = false;
  SymmetricState symmetric_;
  // The secrets stay for an injected DH; the default DH uses the keys.
  std::optional<base::SecretArray<32>> s_;
  std::optional<detail::X25519Key> s_key_;
  PublicBytes s_public_{};
  std::optional<base::SecretArray<32>> e_;
  std::optional<detail::X25519Key> e_key_;
  PublicBytes e_public_{};
  std::optional<PublicBytes> rs_;
  std::optional<PublicBytes> re_;
  DhFunction dh_;
};

class Builder {
 public:
  explicit Builder(Params params) : params_(std::move(params)) {}

  Builder& local_private_key(std::span<const std::uint8_t, 32> secret);
  Builder& prologue(base::ByteSpan prologue);
  // Test hooks: a fixed ephemeral secret (to replay published vectors), a
  // static public key sent in place of the one the secret gives, and a DH
  // function in place of X25519.
  Builder& fixed_ephemeral(std::span<const std::uint8_t, 32> secret);
  Builder& static_public_override(const PublicBytes& key);
  Builder& dh_function(DhFunction dh);

  // Fails when the pattern needs a static key that was not given.
  base::Result<HandshakeState, Error> build_initiator() const { return build(true); }
  base::Result<HandshakeState, Error> build_responder() const { return build(false); }

 private:
  base::Result<HandshakeState, Error> build(bool initiator) const;

  Params params_;
  std::optional<base::SecretArray<32>> s_;
  base::Bytes prologue_;
  std::optional<base::SecretArray<32>> fixed_e_;
  std::optional<PublicBytes> s_public_override_;
  DhFunction dh_;
};

}  // namespace transport::secure::noise
