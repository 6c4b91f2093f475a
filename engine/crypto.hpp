// Thin wrappers over OpenSSL 3 libcrypto for the primitives the protocol
// uses: X25519, ChaCha20-Poly1305 and XChaCha20-Poly1305, BLAKE2s (plain,
// keyed, HMAC) and the KDF chain. Fixed-size types keep key lengths out of
// the callers' hands; secrets wipe themselves when dropped.
//
// Every function that can fail returns false (or an Error) and leaves its
// outputs unspecified; none throws. Nothing here holds global mutable state;
// an AeadContext belongs to one thread at a time.
#pragma once

#include <openssl/crypto.h>
#include <openssl/types.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "engine/constants.hpp"

namespace wg {

// N secret bytes, zero when default-constructed, wiped with OPENSSL_cleanse
// when destroyed or overwritten by clear(). Copies are independent secrets,
// each wiped in turn.
template <std::size_t N>
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::span<const uint8_t, N> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret() { clear(); }

  static constexpr std::size_t size() { return N; }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  std::span<uint8_t, N> bytes() { return bytes_; }
  std::span<const uint8_t, N> bytes() const { return bytes_; }

  void clear() { OPENSSL_cleanse(bytes_.data(), N); }
  // True when both hold the same bytes; takes the same time whatever the
  // bytes, and a few cycles: it runs for every packet sealed or opened.
  bool sameAs(const Secret& other) const {
    static_assert(N % sizeof(uint64_t) == 0);
    uint64_t difference = 0;
    for (std::size_t i = 0; i < N; i += sizeof(uint64_t)) {
      uint64_t mine, theirs;
      std::memcpy(&mine, bytes_.data() + i, sizeof mine);
      std::memcpy(&theirs, other.bytes_.data() + i, sizeof theirs);
      difference |= mine ^ theirs;
    }
    return difference == 0;
  }
  // True when every byte is zero; takes the same time whatever the bytes.
  bool isZero() const {
    uint8_t any = 0;
    for (uint8_t b : bytes_) any |= b;
    return any == 0;
  }

 private:
  std::array<uint8_t, N> bytes_{};
};

using PrivateKey = Secret<KEY_SIZE>;    // X25519 private key
using SymmetricKey = Secret<KEY_SIZE>;  // chaining keys, AEAD keys, preshared keys, DH results
using PublicKey = std::array<uint8_t, KEY_SIZE>;
using Hash = std::array<uint8_t, HASH_SIZE>;
using Mac = std::array<uint8_t, MAC_SIZE>;

// Overwrites the stack the calling function's callees used, to a depth of
// 64 KiB: deriving keys leaves copies of them in dead stack frames (inside
// OpenSSL, where nothing of ours can wipe them), and there they stay until
// the thread happens to run that deep again. Call it after deriving keys,
// from a shallow frame.
void wipeDeadStack();

// Compares n bytes in time that depends on n only (CRYPTO_memcmp).
bool constantTimeEqual(const uint8_t* a, const uint8_t* b, std::size_t n);

// Fills `out` from OpenSSL's CSPRNG (RAND_bytes).
[[nodiscard]] bool randomBytes(std::span<uint8_t> out);

// ---- X25519 ----

// Applies X25519 clamping to a private key in place.
void clampPrivateKey(PrivateKey& key);
// A fresh random private key, clamped.
[[nodiscard]] bool generatePrivateKey(PrivateKey& out);
// The public key of `key` (clamped first, as X25519 does).
[[nodiscard]] bool publicKeyOf(const PrivateKey& key, PublicKey& out);
// X25519(privateKey, publicKey) into `out`. Fails when OpenSSL's derive
// fails, which it does for a low-order public key, and whenever the result
// is all zeros.
[[nodiscard]] bool sharedSecret(const PrivateKey& privateKey, const PublicKey& publicKey, SymmetricKey& out);
// The same for a private key whose own public key the caller already holds
// (`ownPublic`, which must be privateKey's): OpenSSL then need not
// recompute it, which halves the cost.
[[nodiscard]] bool sharedSecret(const PrivateKey& privateKey, const PublicKey& ownPublic, const PublicKey& publicKey,
                                SymmetricKey& out);

// ---- ChaCha20-Poly1305 (RFC 8439) and XChaCha20-Poly1305 ----

// A reusable ChaCha20-Poly1305 context: create one per thread (or per
// keypair) and reuse it for every packet; sealing and opening allocate only
// when a message is longer than any before. The key is passed on each call,
// so one context serves every keypair the thread touches. Not thread-safe:
// one thread at a time.
class AeadContext {
 public:
  AeadContext();
  ~AeadContext();
  AeadContext(const AeadContext&) = delete;
  AeadContext& operator=(const AeadContext&) = delete;
  AeadContext(AeadContext&& other) noexcept;
  AeadContext& operator=(AeadContext&& other) noexcept;

  // False when OpenSSL could not create the contexts; every call then fails.
  bool valid() const { return cipher_ != nullptr && chacha_ != nullptr && poly1305_ != nullptr; }

  // Encrypts `plaintext` with the 12-byte nonce 4 zero bytes ‖ counter
  // (64-bit little-endian) and additional data `ad`. Writes
  // plaintext.size() + AEAD_TAG_SIZE bytes to `out`: ciphertext then tag.
  // `out` may equal plaintext.data() (in place); no other overlap.
  [[nodiscard]] bool seal(const SymmetricKey& key, uint64_t counter, std::span<const uint8_t> ad,
                          std::span<const uint8_t> plaintext, uint8_t* out);
  // The inverse: `sealed` is ciphertext ‖ tag (at least AEAD_TAG_SIZE
  // bytes); writes sealed.size() - AEAD_TAG_SIZE bytes to `out` (which may
  // equal sealed.data()). Fails, in time independent of where the tag
  // differs, when the tag does not authenticate; `out` is then left as it
  // was.
  [[nodiscard]] bool open(const SymmetricKey& key, uint64_t counter, std::span<const uint8_t> ad,
                          std::span<const uint8_t> sealed, uint8_t* out);

  // XChaCha20-Poly1305: HChaCha20(key, nonce[0..16]) as the key of
  // ChaCha20-Poly1305 with the nonce 4 zero bytes ‖ nonce[16..24]. Same
  // buffer contracts as seal/open.
  [[nodiscard]] bool xseal(const SymmetricKey& key, std::span<const uint8_t, COOKIE_NONCE_SIZE> nonce,
                           std::span<const uint8_t> ad, std::span<const uint8_t> plaintext, uint8_t* out);
  [[nodiscard]] bool xopen(const SymmetricKey& key, std::span<const uint8_t, COOKIE_NONCE_SIZE> nonce,
                           std::span<const uint8_t> ad, std::span<const uint8_t> sealed, uint8_t* out);

  // Forgets the key and the message last used, so that a wiped key has no
  // copy left here: the cached key and the scratch are wiped and OpenSSL's
  // cipher state is freed, which OpenSSL clears as it frees it. (Poly1305's
  // state is cleared by OpenSSL after every tag.) The next call sets the
  // cipher up again, at the cost of one key change.
  void forget();

 private:
  // Runs ChaCha20 from block 0 over 64 zero bytes and `input`: the scratch
  // then holds the Poly1305 key in its first 32 bytes and, from byte 64,
  // `input` encrypted (or decrypted).
  bool keystream(const SymmetricKey& key, uint64_t counter, std::span<const uint8_t> input);
  // The RFC 8439 tag over `ad` and `ciphertext` under the key in scratch.
  bool tag(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext, uint8_t* out);

  EVP_CIPHER* cipher_ = nullptr;
  EVP_CIPHER_CTX* chacha_ = nullptr;
  // Whether chacha_ has its cipher state; forget() frees it.
  bool bound_ = false;
  EVP_MAC_CTX* poly1305_ = nullptr;
  // The Poly1305 key's block, then the message: one ChaCha20 call for both.
  std::vector<uint8_t> scratch_;
  // The key chacha_ holds: a packet under the same key as the one before
  // (the rule on the data path) sets only its nonce, which costs OpenSSL a
  // fraction of setting the key as well.
  SymmetricKey loadedKey_;
  bool keyLoaded_ = false;
};

// HChaCha20: the ChaCha20 block function's 20 rounds over key and a 16-byte
// input, without the final addition; the output is state words 0-3 and 12-15.
void hchacha20(std::span<const uint8_t, KEY_SIZE> key, std::span<const uint8_t, 16> input,
               std::span<uint8_t, KEY_SIZE> out);

// ---- BLAKE2s and what is built on it ----

// BLAKE2s-256 of the concatenation of `parts`. `out` may overlap a part.
[[nodiscard]] bool blake2s(std::span<uint8_t, HASH_SIZE> out, std::initializer_list<std::span<const uint8_t>> parts);
// Keyed BLAKE2s (RFC 7693 keyed mode; key of 1 to 32 bytes) with an output
// of out.size() bytes (1 to 32) over `data`.
[[nodiscard]] bool keyedBlake2s(std::span<uint8_t> out, std::span<const uint8_t> key, std::span<const uint8_t> data);
// HMAC-BLAKE2s-256 (64-byte block) of the concatenation of `parts`.
[[nodiscard]] bool hmacBlake2s(std::span<uint8_t, HASH_SIZE> out, std::span<const uint8_t> key,
                               std::initializer_list<std::span<const uint8_t>> parts);

// The KDF chain: prk = HMAC(key, input); out1 = HMAC(prk, 0x01);
// out_i = HMAC(prk, out_{i-1} ‖ i). KDFn fills its first n outputs. Outputs
// may be the same object as `key`.
[[nodiscard]] bool kdf1(SymmetricKey& out1, const SymmetricKey& key, std::span<const uint8_t> input);
[[nodiscard]] bool kdf2(SymmetricKey& out1, SymmetricKey& out2, const SymmetricKey& key,
                        std::span<const uint8_t> input);
[[nodiscard]] bool kdf3(SymmetricKey& out1, SymmetricKey& out2, SymmetricKey& out3, const SymmetricKey& key,
                        std::span<const uint8_t> input);
// The same chain with a key of any length (the published vectors use short
// ones); `outs` receives len(outs) outputs, at most 3.
[[nodiscard]] bool kdf(std::span<SymmetricKey* const> outs, std::span<const uint8_t> key,
                       std::span<const uint8_t> input);

}  // namespace wg
