/*
 * Runs the Noise XX handshake from protocol name to raw split. Builder makes a HandshakeState,
 * whose write_message and read_message walk the tokens of the next message and feed keys, DH
 * results and payload into the SymmetricState. Both ends must mix the same data in the same order,
 * since each tag is checked against the running hash; a single difference makes the next
 * authenticated field fail. An error while processing a message breaks the state for good.
 */
#include "transport/secure/noise.hpp"

#include <utility>

#include "base/random.hpp"

namespace transport::secure::noise {
namespace {

// Starts with the underscore, so that cutting prefix and suite off a name leaves just the pattern.
constexpr std::string_view kSuite = "_25519_ChaChaPoly_BLAKE2s";

// Messages 0 and 2 are the initiator's, message 1 the responder's. Both S tokens come after EE, so
// a static key is encrypted whenever it is sent.
const Pattern& xx() {
  static const Pattern pattern{
      "XX",
      {{Token::E}, {Token::E, Token::EE, Token::S, Token::ES}, {Token::S, Token::SE}}};
  return pattern;
}

// HKDF of the Noise specification (HMAC-BLAKE2s), giving two outputs.
std::pair<detail::Digest, detail::Digest> hkdf2(base::ByteSpan ck, base::ByteSpan ikm) {
  detail::Digest temp = detail::hmac_blake2s(ck, {ikm});
  static constexpr std::uint8_t kOne = 0x01, kTwo = 0x02;
  detail::Digest first = detail::hmac_blake2s(temp, {base::ByteSpan(&kOne, 1)});
  // The second output also covers the first, so the two must be computed in this order.
  detail::Digest second = detail::hmac_blake2s(temp, {first, base::ByteSpan(&kTwo, 1)});
  base::wipe(temp);
  return {first, second};
}

}  // namespace

std::string_view to_string(Error error) {
  switch (error) {
    case Error::kNotYourTurn: return "not this side's turn";
    case Error::kFinished: return "the handshake is finished";
    case Error::kTooShort: return "the message is too short";
    case Error::kTooLong: return "the message is too long";
    case Error::kDecrypt: return "the message did not authenticate";
    case Error::kMissingKey: return "a key the pattern needs is missing";
    case Error::kBroken: return "the handshake already failed";
  }
  // Reached only by a value outside the enum.
  return "unknown Noise error";
}

std::optional<Params> parse(std::string_view protocol_name) {
  constexpr std::string_view kPrefix = "Noise_";
  if (!protocol_name.starts_with(kPrefix) || !protocol_name.ends_with(kSuite)) return std::nullopt;
  // Noise_XX_25519_ChaChaPoly_BLAKE2s has 33 characters; less 6 for the prefix and 25 for the
  // suite, 2 remain: XX. If prefix and suite share their underscore the count wraps round and
  // substr returns the whole rest, which is not XX either.
  std::string_view pattern =
      protocol_name.substr(kPrefix.size(), protocol_name.size() - kPrefix.size() - kSuite.size());
  if (pattern != xx().name) return std::nullopt;
  return Params{std::string(protocol_name), xx()};
}

std::array<std::uint8_t, 12> cipher_nonce(std::uint64_t n) {
  std::array<std::uint8_t, 12> nonce{};
  // The lowest byte goes first: n = 0x0102 puts 2 in nonce[4] and 1 in nonce[5].
  for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return nonce;
}

void CipherState::initialize_key(std::span<const std::uint8_t, 32> key) {
  cipher_.emplace(key);
  // A nonce must not repeat under one key, so the count may restart only because the key is new.
  n_ = 0;
}

// Encrypts in place at the end of `out`. On false the appended bytes are still there, and
// write_message cuts them off.
bool CipherState::encrypt_with_ad(base::ByteSpan ad, base::ByteSpan plaintext, base::Bytes& out) {
  std::size_t start = out.size();
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  if (!cipher_) return true;
  // 2^64-1 is reserved by Noise; no handshake gets near it.
  if (n_ == UINT64_MAX) return false;
  // Must come before the spans are taken, as growing the vector can move its storage.
  out.resize(out.size() + kTagBytes);
  auto data = std::span(out).subspan(start, plaintext.size());
  auto tag = std::span(out).subspan(start + plaintext.size()).first<kTagBytes>();
  if (!cipher_->seal(cipher_nonce(n_), ad, data, tag)) return false;
  ++n_;
  return true;
}

bool CipherState::decrypt_with_ad(base::ByteSpan ad, base::ByteSpan ciphertext, base::Bytes& out) {
  if (!cipher_) {
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    return true;
  }
  // The size check also keeps the subtraction below from wrapping.
  if (ciphertext.size() < kTagBytes || n_ == UINT64_MAX) return false;
  std::size_t start = out.size();
  std::size_t body = ciphertext.size() - kTagBytes;
  out.insert(out.end(), ciphertext.begin(), ciphertext.begin() + static_cast<std::ptrdiff_t>(body));
  auto tag = ciphertext.subspan(body).first<kTagBytes>();
  if (!cipher_->open(cipher_nonce(n_), ad, std::span(out).subspan(start), tag)) {
    // Text that did not authenticate is erased before the vector shrinks, leaving `out` as it was.
    // The counter does not move either.
    base::wipe(std::span(out).subspan(start));
    out.resize(start);
    return false;
  }
  ++n_;
  return true;
}

SymmetricState::SymmetricState(std::string_view protocol_name) {
  base::ByteSpan name = base::as_bytes(protocol_name);
  // A short name is padded with the zeros already in h_. The name parse() accepts has 33 bytes,
  // one over the limit, and is hashed.
  if (name.size() <= kHashBytes) {
    std::copy(name.begin(), name.end(), h_.begin());
  } else {
    h_ = detail::blake2s({name});
  }
  std::copy(h_.begin(), h_.end(), ck_.data());
}

// Replaces the chaining key and the cipher key together, so every DH result so far influences the
// keys that follow. The nonce count restarts with the new key.
void SymmetricState::mix_key(base::ByteSpan ikm) {
  auto [ck, temp_k] = hkdf2(ck_.span(), ikm);
  std::copy(ck.begin(), ck.end(), ck_.data());
  cipher_.initialize_key(temp_k);
  base::wipe(ck);
  base::wipe(temp_k);
}

void SymmetricState::mix_hash(base::ByteSpan data) { h_ = detail::blake2s({h_, data}); }

bool SymmetricState::encrypt_and_hash(base::ByteSpan plaintext, base::Bytes& out) {
  std::size_t start = out.size();
  if (!cipher_.encrypt_with_ad(h_, plaintext, out)) return false;
  // Hashes the bytes as sent, tag included, and only after encryption: the tag is bound to the
  // hash from before this field. The receiver does the same with what it read.
  mix_hash(std::span(out).subspan(start));
  return true;
}

bool SymmetricState::decrypt_and_hash(base::ByteSpan ciphertext, base::Bytes& out) {
  if (!cipher_.decrypt_with_ad(h_, ciphertext, out)) return false;
  mix_hash(ciphertext);
  return true;
}

// Leaves the chaining key alone, so repeated calls agree. The value is final only once the last
// message has been processed, because each mix_key changes it.
base::SecretArray<64> SymmetricState::raw_split() const {
  auto [first, second] = hkdf2(ck_.span(), {});
  base::SecretArray<64> split;
  std::copy(first.begin(), first.end(), split.data());
  std::copy(second.begin(), second.end(), split.data() + 32);
  base::wipe(first);
  base::wipe(second);
  return split;
}

HandshakeState::HandshakeState(const Params& params, bool initiator, base::ByteSpan prologue)
    : initiator_(initiator), pattern_(params.pattern), symmetric_(params.name) {
  // Mixed even when empty, since hashing nothing still changes h_. Both ends must give the same
  // prologue.
  symmetric_.mix_hash(prologue);
}

bool HandshakeState::mix_dh(Token token) {
  // "es" is DH(e, rs) for the initiator and DH(s, re) for the responder; "se"
  // the other way round.
  bool local_s = token == Token::SS || (token == Token::ES && !initiator_) || (token == Token::SE && initiator_);
  bool remote_s = token == Token::SS || (token == Token::ES && initiator_) || (token == Token::SE && !initiator_);
  const auto& mine = local_s ? s_ : e_;
  const auto& theirs = remote_s ? rs_ : re_;
  if (!mine || !theirs) return false;
  dh(local_s, *theirs);
  return true;
}

void HandshakeState::dh(bool local_static, const PublicBytes& peer) {
  PublicBytes shared{};
  if (dh_) {
    // An injected function gets the raw secret, unlike the prepared key objects of the default
    // path.
    shared = dh_((local_static ? *s_ : *e_).span(), peer);
  } else {
    // A small-order peer gives the all-zero value, as X25519 defines it; the
    // caller refuses such a peer once the handshake is done.
    (void)(local_static ? *s_key_ : *e_key_).exchange(peer, shared);
  }
  symmetric_.mix_key(shared);
  base::wipe(shared);
}

base::Result<void, Error> HandshakeState::write_message(base::ByteSpan payload, base::Bytes& out) {
  // Tested first, because is_finished() is false for a broken state and is_my_turn() could then be
  // true. These three refusals change nothing, so a call at the wrong moment does not spoil the
  // handshake.
  if (broken_) return base::Err{Error::kBroken};
  if (is_finished()) return base::Err{Error::kFinished};
  if (!is_my_turn()) return base::Err{Error::kNotYourTurn};
  std::size_t start = out.size();
  // Tokens already mixed in cannot be undone, so the state is marked broken. Only this message is
  // removed from `out`; what the caller had there before stays.
  auto fail = [&](Error e) -> base::Result<void, Error> {
    broken_ = true;
    base::wipe(std::span(out).subspan(start));
    out.resize(start);
    return base::Err{e};
  };
  for (Token token : pattern_.messages[next_]) {
    if (token == Token::E) {
      // Already set when the builder was given a fixed ephemeral; otherwise a fresh secret is
      // drawn here.
      if (!e_) {
        base::SecretArray<32> e;
        base::fill_random(e.span());
        e_.emplace(std::move(e));
      }
      e_key_.emplace(e_->span());
      e_public_ = e_key_->public_key();
      out.insert(out.end(), e_public_.begin(), e_public_.end());
      symmetric_.mix_hash(e_public_);
    } else if (token == Token::S) {
      if (!s_) return fail(Error::kMissingKey);
      if (!symmetric_.encrypt_and_hash(s_public_, out)) return fail(Error::kDecrypt);
    } else if (!mix_dh(token)) {
      return fail(Error::kMissingKey);
    }
  }
  // An empty payload still adds a 16-byte tag once there is a key. With empty payloads the three
  // messages take 32, 96 and 64 bytes.
  if (!symmetric_.encrypt_and_hash(payload, out)) return fail(Error::kDecrypt);
  if (out.size() - start > kMaxMessageBytes) return fail(Error::kTooLong);
  ++next_;
  return base::ok;
}

base::Result<base::Bytes, Error> HandshakeState::read_message(base::ByteSpan message) {
  if (broken_) return base::Err{Error::kBroken};
  if (is_finished()) return base::Err{Error::kFinished};
  if (is_my_turn()) return base::Err{Error::kNotYourTurn};
  auto fail = [&](Error e) -> base::Result<base::Bytes, Error> {
    broken_ = true;
    return base::Err{e};
  };
  if (message.size() > kMaxMessageBytes) return fail(Error::kTooLong);
  base::ByteReader reader(message);
  for (Token token : pattern_.messages[next_]) {
    if (token == Token::E) {
      auto e = reader.array<kDhBytes>();
      if (!e) return fail(Error::kTooShort);
      re_ = *e;
      symmetric_.mix_hash(*e);
    } else if (token == Token::S) {
      // An encrypted key takes 32 + 16 = 48 bytes. After decryption it is 32 again, which is what
      // the copy into rs relies on.
      std::size_t len = kDhBytes + (symmetric_.has_key() ? kTagBytes : 0);
      auto sealed = reader.bytes(len);
      if (!sealed) return fail(Error::kTooShort);
      base::Bytes plain;
      if (!symmetric_.decrypt_and_hash(*sealed, plain)) return fail(Error::kDecrypt);
      PublicBytes rs{};
      std::copy(plain.begin(), plain.end(), rs.begin());
      rs_ = rs;
    } else if (!mix_dh(token)) {
      return fail(Error::kMissingKey);
    }
  }
  base::Bytes payload;
  // Checked here so that a cut-off message reports kTooShort; decryption would refuse it too, but
  // as kDecrypt.
  if (symmetric_.has_key() && reader.remaining() < kTagBytes) return fail(Error::kTooShort);
  // Everything left over is payload, so extra bytes end up under the tag and fail there once a key
  // is set.
  if (!symmetric_.decrypt_and_hash(reader.rest(), payload)) return fail(Error::kDecrypt);
  ++next_;
  return payload;
}

Builder& Builder::local_private_key(std::span<const std::uint8_t, 32> secret) {
  s_.emplace(secret);
  return *this;
}

Builder& Builder::prologue(base::ByteSpan prologue) {
  prologue_.assign(prologue.begin(), prologue.end());
  return *this;
}

Builder& Builder::fixed_ephemeral(std::span<const std::uint8_t, 32> secret) {
  fixed_e_.emplace(secret);
  return *this;
}

Builder& Builder::static_public_override(const PublicBytes& key) {
  s_public_override_ = key;
  return *this;
}

Builder& Builder::dh_function(DhFunction dh) {
  dh_ = std::move(dh);
  return *this;
}

// Secrets are cloned, not moved, so one builder can make several states.
base::Result<HandshakeState, Error> Builder::build(bool initiator) const {
  bool needs_s = false;
  for (const auto& message : params_.pattern.messages)
    for (Token t : message) needs_s |= (t == Token::S);
  if (needs_s && !s_) return base::Err{Error::kMissingKey};
  HandshakeState state(params_, initiator, prologue_);
  if (s_) {
    state.s_.emplace(s_->clone());
    state.s_key_.emplace(s_->span());
    // The override changes only the public key that is sent; DH still uses the real secret.
    state.s_public_ = s_public_override_ ? *s_public_override_ : state.s_key_->public_key();
  }
  if (fixed_e_) state.e_.emplace(fixed_e_->clone());
  // Left empty unless a test set it, and an empty function selects X25519 in dh().
  state.dh_ = dh_;
  return state;
}

}  // namespace transport::secure::noise
