#pragma once
// The primitives of the secure transport, over OpenSSL 3 libcrypto. Nothing
// here knows about Noise or about the sealed channels; both build on it.

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "base/bytes.hpp"
#include "base/secret.hpp"

namespace transport::secure::detail {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kHashBytes = 32;

using Key32 = std::span<const std::uint8_t, kKeyBytes>;
using Digest = std::array<std::uint8_t, kHashBytes>;

// An X25519 private key made once. OpenSSL computes the public key when it
// makes the key, so keeping it saves that multiplication on every exchange.
class X25519Key {
 public:
  explicit X25519Key(Key32 secret);
  X25519Key(const X25519Key&) = delete;
  X25519Key& operator=(const X25519Key&) = delete;
  X25519Key(X25519Key&& other) noexcept;
  X25519Key& operator=(X25519Key&& other) noexcept;
  ~X25519Key();

  const std::array<std::uint8_t, 32>& public_key() const { return public_; }
  // As x25519 below.
  bool exchange(Key32 peer, std::span<std::uint8_t, 32> out) const;

 private:
  EVP_PKEY* key_ = nullptr;
  std::array<std::uint8_t, 32> public_{};
};

// X25519 of `secret` (clamped inside) and the base point.
std::array<std::uint8_t, 32> x25519_base(Key32 secret);

// X25519 of `secret` and the peer's u-coordinate. Gives false, with `out` all
// zero, when the result is all zero: the peer's point is of small order.
bool x25519(Key32 secret, Key32 peer, std::span<std::uint8_t, 32> out);

Digest sha256(base::ByteSpan data);
Digest blake2s(std::initializer_list<base::ByteSpan> parts);
Digest hmac_sha256(base::ByteSpan key, base::ByteSpan data);
Digest hmac_blake2s(base::ByteSpan key, std::initializer_list<base::ByteSpan> parts);

// HKDF-SHA-256 (RFC 5869) in its two steps.
Digest hkdf_extract(base::ByteSpan salt, base::ByteSpan ikm);
void hkdf_expand(base::ByteSpan prk, base::ByteSpan info, std::span<std::uint8_t> out);

bool equal_secret(base::ByteSpan a, base::ByteSpan b);

// ChaCha20-Poly1305 (RFC 8439) under one key. Each of sealing and opening
// keeps one cipher context, made on first use and reused for every message,
// so the hot path never allocates. Not thread-safe: one owner per direction.
class ChaChaPoly {
 public:
  explicit ChaChaPoly(Key32 key);
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;
  ChaChaPoly(ChaChaPoly&& other) noexcept;
  ChaChaPoly& operator=(ChaChaPoly&& other) noexcept;
  ~ChaChaPoly();

  // Encrypts `data` in place and writes the tag.
  bool seal(std::span<const std::uint8_t, kNonceBytes> nonce, base::ByteSpan ad,
            std::span<std::uint8_t> data, std::span<std::uint8_t, kTagBytes> tag);
  // Decrypts `data` in place when `tag` authenticates it; on failure `data`
  // holds no plaintext worth reading.
  bool open(std::span<const std::uint8_t, kNonceBytes> nonce, base::ByteSpan ad,
            std::span<std::uint8_t> data, std::span<const std::uint8_t, kTagBytes> tag);

 private:
  void release();

  base::SecretArray<kKeyBytes> key_;
  EVP_CIPHER_CTX* seal_ctx_ = nullptr;
  EVP_CIPHER_CTX* open_ctx_ = nullptr;
};

}  // namespace transport::secure::detail
