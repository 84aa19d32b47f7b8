/*
 * Wraps OpenSSL's X25519, hashes, HMAC, HKDF and ChaCha20-Poly1305 behind spans and fixed-size
 * arrays. The HMAC functions share hmac_parts and both HKDF steps share hkdf_run, while the free
 * X25519 functions go through a temporary X25519Key. Failures inside the library go to SW_CHECK,
 * except in ChaChaPoly, whose seal and open return false; X25519Key::exchange also returns false,
 * but for a peer value that gives a zero result. Contexts local to a function are held by
 * unique_ptr, whereas X25519Key and ChaChaPoly own raw pointers and free them by hand.
 */
#include "transport/secure/detail/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <utility>

#include "base/check.hpp"

namespace transport::secure::detail {
namespace {

// These deleters let unique_ptr release each OpenSSL object through its own free function on every
// way out of a scope.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Fetched once: the implicit fetch of the legacy getters would repeat the
// provider look-up on every context set-up.
EVP_MAC* hmac() {
  // A function-local static is initialised once even when threads race to it. The fetched object
  // is kept for the life of the process, so callers must not free it.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  SW_CHECK(mac != nullptr, "OpenSSL has no HMAC");
  return mac;
}
EVP_KDF* hkdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  SW_CHECK(kdf != nullptr, "OpenSSL has no HKDF");
  return kdf;
}
const EVP_CIPHER* chacha20_poly1305() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  SW_CHECK(cipher != nullptr, "OpenSSL has no ChaCha20-Poly1305");
  return cipher;
}

// Feeds the parts to one HMAC in order, as if they were joined. No boundaries are mixed in, so
// {"a", "bc"} and {"ab", "c"} give the same result; a caller that needs them told apart must
// encode lengths itself.
Digest hmac_parts(const char* digest, base::ByteSpan key, std::initializer_list<base::ByteSpan> parts) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(hmac()));
  SW_CHECK(ctx != nullptr, "OpenSSL cannot make an HMAC context");
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end()};
  // HMAC takes an empty key, but OpenSSL wants a non-null pointer for it.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* key_data = key.empty() ? &kEmpty : key.data();
  SW_CHECK(EVP_MAC_init(ctx.get(), key_data, key.size(), params) == 1, "HMAC init failed");
  for (base::ByteSpan part : parts)
    SW_CHECK(EVP_MAC_update(ctx.get(), part.data(), part.size()) == 1, "HMAC update failed");
  Digest out{};
  std::size_t len = 0;
  // Comparing len with the full 32 bytes rejects a digest name whose output would not exactly fill
  // a Digest.
  SW_CHECK(EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 && len == out.size(),
           "HMAC final failed");
  return out;
}

// Runs one HKDF step. The mode decides which input counts: extract passes salt and ignores info,
// expand passes info and ignores salt. In extract mode key is the input keying material, in expand
// mode the pseudorandom key.
void hkdf_run(int mode, base::ByteSpan salt, base::ByteSpan key, base::ByteSpan info,
              std::span<std::uint8_t> out) {
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(hkdf()));
  SW_CHECK(ctx != nullptr, "OpenSSL cannot make an HKDF context");
  static const std::uint8_t kEmpty = 0;
  auto ptr = [](base::ByteSpan s) {
    return const_cast<std::uint8_t*>(s.empty() ? &kEmpty : s.data());
  };
  // OSSL_PARAM entries point at their values instead of copying them, so mode and the spans must
  // stay alive until EVP_KDF_derive returns. Five of the six slots are filled, counting the end
  // marker that OpenSSL needs to find the end of the list.
  OSSL_PARAM params[6];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(key), key.size());
  if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY)
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size());
  else
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size());
  params[n] = OSSL_PARAM_construct_end();
  SW_CHECK(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1, "HKDF failed");
}

}  // namespace

X25519Key::X25519Key(Key32 secret)
    : key_(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size())) {
  SW_CHECK(key_ != nullptr, "OpenSSL cannot make an X25519 key");
  // len goes in as the buffer's capacity and comes back as the number of bytes written, hence the
  // test afterwards.
  std::size_t len = public_.size();
  SW_CHECK(EVP_PKEY_get_raw_public_key(key_, public_.data(), &len) == 1 && len == public_.size(),
           "OpenSSL cannot give an X25519 public key");
}

// Leaves other with a null key, which its destructor may free harmlessly. Its public_ is still
// readable, but exchange needs a key that has not been moved away.
X25519Key::X25519Key(X25519Key&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)), public_(other.public_) {}

X25519Key& X25519Key::operator=(X25519Key&& other) noexcept {
  // Without this test a self-move would free the key and then keep the dangling pointer.
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
    public_ = other.public_;
  }
  return *this;
}

// Freeing the key cleanses its private half.
X25519Key::~X25519Key() { EVP_PKEY_free(key_); }

// Keeps two kinds of failure apart: trouble in setting up goes to SW_CHECK, while a refused
// derivation is an ordinary false that depends on the peer's value. Callers must test the result
// before using out.
bool X25519Key::exchange(Key32 peer, std::span<std::uint8_t, 32> out) const {
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  SW_CHECK(theirs != nullptr, "OpenSSL cannot make an X25519 key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key_, nullptr));
  SW_CHECK(ctx != nullptr && EVP_PKEY_derive_init(ctx.get()) == 1 &&
               EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) == 1,
           "OpenSSL cannot set up X25519");
  std::size_t len = out.size();
  // OpenSSL refuses to derive exactly when the shared value is all zero, the
  // mark of a small-order point; the value itself is then zero.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    // Clears whatever the failed derivation may have left, so that out is all zero on each false
    // return.
    base::wipe(out);
    return false;
  }
  return true;
}

std::array<std::uint8_t, 32> x25519_base(Key32 secret) { return X25519Key(secret).public_key(); }

// Makes a key for this one call and so pays for the public key as well; for repeated use of one
// secret, keep an X25519Key.
bool x25519(Key32 secret, Key32 peer, std::span<std::uint8_t, 32> out) {
  return X25519Key(secret).exchange(peer, out);
}

Digest sha256(base::ByteSpan data) {
  Digest out{};
  unsigned int len = 0;
  SW_CHECK(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) == 1,
           "SHA-256 failed");
  return out;
}

// Hashes the parts as one joined message without copying them into a single buffer.
Digest blake2s(std::initializer_list<base::ByteSpan> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  SW_CHECK(ctx != nullptr && EVP_DigestInit_ex(ctx.get(), EVP_blake2s256(), nullptr) == 1,
           "BLAKE2s init failed");
  for (base::ByteSpan part : parts)
    SW_CHECK(EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1, "BLAKE2s update failed");
  Digest out{};
  unsigned int len = 0;
  SW_CHECK(EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == out.size(),
           "BLAKE2s final failed");
  return out;
}

Digest hmac_sha256(base::ByteSpan key, base::ByteSpan data) {
  return hmac_parts("SHA256", key, {data});
}

Digest hmac_blake2s(base::ByteSpan key, std::initializer_list<base::ByteSpan> parts) {
  return hmac_parts("BLAKE2S-256", key, parts);
}

// The extract step yields one SHA-256 output, which is exactly the size of a Digest.
Digest hkdf_extract(base::ByteSpan salt, base::ByteSpan ikm) {
  Digest prk{};
  hkdf_run(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, ikm, {}, prk);
  return prk;
}

// The length of out is the length asked for. HKDF allows at most 255 blocks of 32 bytes, 8160 in
// all, and a longer request ends in the SW_CHECK of hkdf_run.
void hkdf_expand(base::ByteSpan prk, base::ByteSpan info, std::span<std::uint8_t> out) {
  hkdf_run(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info, out);
}

// The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both. Its running
// time does not depend on where the contents differ, unlike that of memcmp.
bool equal_secret(base::ByteSpan a, base::ByteSpan b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Only stores the key; seal and open each make their context when first called, so the key has to
// be kept.
ChaChaPoly::ChaChaPoly(Key32 key) : key_(key) {}

ChaChaPoly::ChaChaPoly(ChaChaPoly&& other) noexcept
    : key_(std::move(other.key_)),
      seal_ctx_(std::exchange(other.seal_ctx_, nullptr)),
      open_ctx_(std::exchange(other.open_ctx_, nullptr)) {}

ChaChaPoly& ChaChaPoly::operator=(ChaChaPoly&& other) noexcept {
  if (this != &other) {
    // The old contexts must go before their pointers are overwritten, or they would leak.
    release();
    key_ = std::move(other.key_);
    seal_ctx_ = std::exchange(other.seal_ctx_, nullptr);
    open_ctx_ = std::exchange(other.open_ctx_, nullptr);
  }
  return *this;
}

ChaChaPoly::~ChaChaPoly() { release(); }

void ChaChaPoly::release() {
  // Freeing a context cleanses the key schedule it holds.
  EVP_CIPHER_CTX_free(seal_ctx_);
  EVP_CIPHER_CTX_free(open_ctx_);
  // Null pointers make a second release harmless and make the next seal or open build a new
  // context.
  seal_ctx_ = nullptr;
  open_ctx_ = nullptr;
}

// Order matters: nonce, then associated data, then plaintext, then the final call, and only then
// can the tag be read. The caller must never repeat a nonce under the same key, since that exposes
// relations between plaintexts and breaks the authentication.
bool ChaChaPoly::seal(std::span<const std::uint8_t, kNonceBytes> nonce, base::ByteSpan ad,
                      std::span<std::uint8_t> data, std::span<std::uint8_t, kTagBytes> tag) {
  if (seal_ctx_ == nullptr) {
    seal_ctx_ = EVP_CIPHER_CTX_new();
    if (seal_ctx_ == nullptr ||
        EVP_EncryptInit_ex(seal_ctx_, chacha20_poly1305(), nullptr, key_.data(), nullptr) != 1) {
      // A half-made context is dropped, so the next call starts over instead of using one without
      // a key.
      EVP_CIPHER_CTX_free(seal_ctx_);
      seal_ctx_ = nullptr;
      return false;
    }
  }
  int len = 0;
  // Null cipher and key keep those already set; only the nonce is new, and the state of the
  // previous message is reset.
  if (EVP_EncryptInit_ex(seal_ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  // A null output pointer marks the input as associated data: authenticated but not encrypted.
  if (!ad.empty() && EVP_EncryptUpdate(seal_ctx_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return false;
  if (!data.empty() &&
      EVP_EncryptUpdate(seal_ctx_, data.data(), &len, data.data(), static_cast<int>(data.size())) != 1)
    return false;
  // The cipher works as a stream, so ciphertext and plaintext have equal length and the final call
  // adds no bytes past the end of data.
  if (EVP_EncryptFinal_ex(seal_ctx_, data.data() + data.size(), &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(seal_ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1;
}

bool ChaChaPoly::open(std::span<const std::uint8_t, kNonceBytes> nonce, base::ByteSpan ad,
                      std::span<std::uint8_t> data, std::span<const std::uint8_t, kTagBytes> tag) {
  if (open_ctx_ == nullptr) {
    open_ctx_ = EVP_CIPHER_CTX_new();
    if (open_ctx_ == nullptr ||
        EVP_DecryptInit_ex(open_ctx_, chacha20_poly1305(), nullptr, key_.data(), nullptr) != 1) {
      EVP_CIPHER_CTX_free(open_ctx_);
      open_ctx_ = nullptr;
      return false;
    }
  }
  int len = 0;
  if (EVP_DecryptInit_ex(open_ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  // The expected tag must be in place before the final call, which compares against it. OpenSSL
  // only reads it here; the cast is needed because the control call takes a non-const pointer.
  if (EVP_CIPHER_CTX_ctrl(open_ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagBytes),
                          const_cast<std::uint8_t*>(tag.data())) != 1)
    return false;
  if (!ad.empty() && EVP_DecryptUpdate(open_ctx_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return false;
  if (!data.empty() &&
      EVP_DecryptUpdate(open_ctx_, data.data(), &len, data.data(), static_cast<int>(data.size())) != 1)
    return false;
  // Only this result tells whether the message is authentic. By now data has already been
  // overwritten, so after false the caller must discard it and cannot retry with the same buffer.
  return EVP_DecryptFinal_ex(open_ctx_, data.data() + data.size(), &len) == 1;
}

}  // namespace transport::secure::detail
