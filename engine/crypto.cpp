/*
 * Implements the engine's X25519, BLAKE2s, HMAC, key derivation and ChaCha20-Poly1305 on OpenSSL,
 * with HChaCha20 written out by hand. Sealing and opening share one path: keystream leaves the
 * Poly1305 key and the transformed message in scratch_, then tag uses up that key, so the two must
 * run in that order. The buffer and the loaded cipher key stay in the context between calls, so
 * one context can serve only one call at a time. Key derivation goes from kdf through hmacBlake2s
 * to runMac. Failed OpenSSL calls come back as false, and outputs count only after true.
 */
#include "engine/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "engine/messages.hpp"

namespace wg {
namespace {

// Owners for OpenSSL objects, so every path frees what it made.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct MacFree {
  void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// An X25519 key object for `key`. Given the public key too, OpenSSL takes
// it as is; otherwise it computes it, a scalar multiplication.
Pkey x25519PrivateKey(const PrivateKey& key, const PublicKey* ownPublic = nullptr) {
  // Clamps a copy, so the caller's key stays as it was and an unclamped key acts like its clamped
  // form.
  PrivateKey clamped = key;
  clampPrivateKey(clamped);
  if (!ownPublic) return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, clamped.data(), clamped.size()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
  // The array holds pointers, not copies, so clamped and ownPublic must live until
  // EVP_PKEY_fromdata returns. The two keys must belong together; they are not compared here.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, clamped.data(), clamped.size()),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(ownPublic->data()),
                                        ownPublic->size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* pkey = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_KEYPAIR, params) != 1)
    return nullptr;
  return Pkey(pkey);
}

// Takes a null `local` as failure, so callers can pass on the result of x25519PrivateKey
// unchecked.
bool derive(const Pkey& local, const PublicKey& publicKey, SymmetricKey& out) {
  Pkey remote(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, publicKey.data(), publicKey.size()));
  if (!local || !remote) return false;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(local.get(), nullptr));
  // In and out: the room in `out` on the way in, the bytes written on the way back.
  std::size_t length = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), remote.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1 || length != out.size()) {
    out.clear();
    return false;
  }
  // A public key of low order gives an all-zero secret whatever the private key is, so such a
  // result counts as failure.
  return !out.isZero();
}

// Runs the MAC `name` (with `params`) keyed with `key` over `parts` into out.
bool runMac(const char* name, OSSL_PARAM* params, std::span<const uint8_t> key,
            std::initializer_list<std::span<const uint8_t>> parts, std::span<uint8_t> out) {
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, name, nullptr));
  if (!mac) return false;
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) return false;
  // The parts are fed as one stream: "ab" and "c" give the same MAC as "abc", so callers must keep
  // the boundaries unambiguous.
  for (auto part : parts)
    if (EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) return false;
  std::size_t written = 0;
  // out.size() is both the room offered and the exact length required; a MAC of another length is
  // a failure.
  return EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) == 1 && written == out.size();
}

// n must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit value.
uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Mixes four words of the 16-word state in place; the additions are meant to wrap modulo 2^32.
void quarterRound(uint32_t* s, int a, int b, int c, int d) {
  s[a] += s[b]; s[d] = rotl(s[d] ^ s[a], 16);
  s[c] += s[d]; s[b] = rotl(s[b] ^ s[c], 12);
  s[a] += s[b]; s[d] = rotl(s[d] ^ s[a], 8);
  s[c] += s[d]; s[b] = rotl(s[b] ^ s[c], 7);
}

}  // namespace

// Lays a 64 KiB frame over the stack that calls already returned from had used, and wipes it.
// Inlined, the array would sit in the caller's own frame and miss them. The thread needs that much
// stack left, and anything deeper stays as it was.
[[gnu::noinline]] void wipeDeadStack() {
  uint8_t deadFrames[64 * 1024];
  OPENSSL_cleanse(deadFrames, sizeof deadFrames);
}

bool constantTimeEqual(const uint8_t* a, const uint8_t* b, std::size_t n) { return CRYPTO_memcmp(a, b, n) == 0; }

// An empty span succeeds without asking OpenSSL. The size must fit an int.
bool randomBytes(std::span<uint8_t> out) {
  return out.empty() || RAND_bytes(out.data(), int(out.size())) == 1;
}

// Clears the low three bits, which makes the scalar a multiple of 8, then clears the top bit and
// sets the one below. A first byte of 0xff becomes 0xf8; a last byte of 0xff becomes 0x7f and 0x00
// becomes 0x40. Clamping twice changes nothing more.
void clampPrivateKey(PrivateKey& key) {
  key.data()[0] &= 248;
  key.data()[31] = (key.data()[31] & 127) | 64;
}

bool generatePrivateKey(PrivateKey& out) {
  if (!randomBytes(out.bytes())) return false;
  clampPrivateKey(out);
  return true;
}

bool publicKeyOf(const PrivateKey& key, PublicKey& out) {
  Pkey pkey = x25519PrivateKey(key);
  std::size_t length = out.size();
  return pkey && EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &length) == 1 && length == out.size();
}

bool sharedSecret(const PrivateKey& privateKey, const PublicKey& publicKey, SymmetricKey& out) {
  return derive(x25519PrivateKey(privateKey), publicKey, out);
}

// Spares the multiplication that would find our own public key, leaving just the one with the
// peer's. ownPublic must be the public key of privateKey.
bool sharedSecret(const PrivateKey& privateKey, const PublicKey& ownPublic, const PublicKey& publicKey,
                  SymmetricKey& out) {
  return derive(x25519PrivateKey(privateKey, &ownPublic), publicKey, out);
}

// ---- AEAD ----
//
// RFC 8439's construction from its two parts rather than OpenSSL's own
// ChaCha20-Poly1305: that computes the Poly1305 key's block in a ChaCha20 call
// of its own, and a call that short takes OpenSSL's slow path, as long as a
// quarter of a 1420-byte packet. Here one call covers that block and the
// message, in whole blocks (see keystream); a 1420-byte packet is sealed or
// opened in two thirds of the time OpenSSL's own construction takes.

namespace {
constexpr std::size_t CHACHA_BLOCK_SIZE = 64;
// Taken from the front of keystream block 0; that block's other 32 bytes go unused.
constexpr std::size_t POLY1305_KEY_SIZE = 32;

// Zero bytes that bring n to a multiple of 16, as the tag's input wants.
std::size_t padding16(std::size_t n) { return (16 - n % 16) % 16; }
}  // namespace

// A failed fetch or allocation is not reported here; keystream asks valid() before it uses the
// context.
AeadContext::AeadContext()
    : cipher_(EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr)), chacha_(EVP_CIPHER_CTX_new()) {
  EVP_MAC* poly1305 = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  if (poly1305) poly1305_ = EVP_MAC_CTX_new(poly1305);
  EVP_MAC_free(poly1305);  // the context holds its own reference
}

// The free calls accept null, so a moved-from context can be destroyed. The buffer is wiped
// because it holds message bytes from earlier calls.
AeadContext::~AeadContext() {
  EVP_CIPHER_CTX_free(chacha_);
  EVP_CIPHER_free(cipher_);
  EVP_MAC_CTX_free(poly1305_);
  OPENSSL_cleanse(scratch_.data(), scratch_.size());
}

AeadContext::AeadContext(AeadContext&& other) noexcept
    : cipher_(std::exchange(other.cipher_, nullptr)),
      chacha_(std::exchange(other.chacha_, nullptr)),
      bound_(std::exchange(other.bound_, false)),
      poly1305_(std::exchange(other.poly1305_, nullptr)),
      scratch_(std::move(other.scratch_)),
      loadedKey_(other.loadedKey_),
      keyLoaded_(std::exchange(other.keyLoaded_, false)) {
  // The key was copied, not moved, so the source's copy has to be cleared by hand.
  other.loadedKey_.clear();
}

// Swapping hands our old objects, key and buffer to `other`, whose destructor frees them; until
// then `other` still holds the old key.
AeadContext& AeadContext::operator=(AeadContext&& other) noexcept {
  std::swap(cipher_, other.cipher_);
  std::swap(chacha_, other.chacha_);
  std::swap(bound_, other.bound_);
  std::swap(poly1305_, other.poly1305_);
  std::swap(scratch_, other.scratch_);
  std::swap(loadedKey_, other.loadedKey_);
  std::swap(keyLoaded_, other.keyLoaded_);
  return *this;
}

void AeadContext::forget() {
  loadedKey_.clear();
  keyLoaded_ = false;
  OPENSSL_cleanse(scratch_.data(), scratch_.size());
  // The reset also drops the cipher from the context, so bound_ must go false for the next
  // keystream call to name it again.
  if (chacha_) EVP_CIPHER_CTX_reset(chacha_);
  bound_ = false;
}

// Runs ChaCha20 over one zero block followed by `input`, both in scratch_. Block 0 becomes raw
// keystream, the source of the Poly1305 key, and the message starts at byte 64 under block counter
// 1. As the cipher is an XOR, the same call encrypts and decrypts.
bool AeadContext::keystream(const SymmetricKey& key, uint64_t counter, std::span<const uint8_t> input) {
  if (!valid()) return false;
  // Whole blocks: OpenSSL's x86-64 ChaCha20 spends longer on a last partial
  // block than on many whole ones (docs/benchmarks.md has the figures). The
  // bytes past the input are scratch.
  const std::size_t length = (2 * CHACHA_BLOCK_SIZE + input.size() - 1) / CHACHA_BLOCK_SIZE * CHACHA_BLOCK_SIZE;
  // One block for the key plus the input rounded up: an empty input gives 64, 1 byte gives 128,
  // 1420 bytes give 1536. EVP_CipherUpdate takes an int, so a longer run is refused, not narrowed.
  if (length > std::size_t(std::numeric_limits<int>::max())) return false;
  if (scratch_.size() < length) {
    // Wiped first, since a vector frees its memory without clearing it. The buffer grows but does
    // not shrink, so later packets of the same size allocate nothing.
    OPENSSL_cleanse(scratch_.data(), scratch_.size());
    scratch_ = std::vector<uint8_t>(length);
  }
  uint8_t* block = scratch_.data();
  // XOR with zeros yields the keystream itself; leftovers of the last call here would give a wrong
  // Poly1305 key.
  std::fill_n(block, CHACHA_BLOCK_SIZE, 0);
  std::copy_n(input.data(), input.size(), block + CHACHA_BLOCK_SIZE);
  // OpenSSL's ChaCha20 IV: the 32-bit block counter (0), then the nonce.
  uint8_t iv[16] = {};
  // The nonce is four zero bytes, then the counter in little-endian: counter 1 sets iv[8] to 1 and
  // leaves the rest 0. A counter must not be used twice for sealing under one key.
  storeLe64(iv + 8, counter);
  const bool sameKey = keyLoaded_ && loadedKey_.sameAs(key);
  // Down until the init succeeds, so that a failed one cannot make the next call skip loading its
  // key.
  keyLoaded_ = false;
  int written = 0;
  // The cipher is named only to set its state up (first use, or after
  // forget()): naming it makes OpenSSL build the state anew.
  if (EVP_CipherInit_ex2(chacha_, bound_ ? nullptr : cipher_, sameKey ? nullptr : key.data(), iv, 1, nullptr) != 1)
    return false;
  bound_ = true;
  if (!sameKey) loadedKey_ = key;
  keyLoaded_ = true;
  if (EVP_CipherUpdate(chacha_, block, &written, block, int(length)) == 1 && std::size_t(written) == length)
    return true;
  // Block 0 may already hold the Poly1305 key, and tag, which would wipe it, will not run.
  OPENSSL_cleanse(block, CHACHA_BLOCK_SIZE);
  return false;
}

// Needs a keystream call that has just succeeded: the key is read from the front of scratch_ and
// wiped at the end, good for one tag.
bool AeadContext::tag(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext, uint8_t* out) {
  static constexpr uint8_t zeros[16] = {};
  uint8_t lengths[16];
  // The lengths are those before padding. With no `ad` and 20 bytes of ciphertext, the MAC covers
  // 20 bytes, 12 zeros, then 0 and 20 as 64-bit numbers: 48 bytes.
  storeLe64(lengths, ad.size());
  storeLe64(lengths + 8, ciphertext.size());
  auto update = [this](const uint8_t* data, std::size_t size) {
    return size == 0 || EVP_MAC_update(poly1305_, data, size) == 1;
  };
  std::size_t written = 0;
  const bool ok = EVP_MAC_init(poly1305_, scratch_.data(), POLY1305_KEY_SIZE, nullptr) == 1 &&
                  update(ad.data(), ad.size()) && update(zeros, padding16(ad.size())) &&
                  update(ciphertext.data(), ciphertext.size()) && update(zeros, padding16(ciphertext.size())) &&
                  update(lengths, sizeof lengths) && EVP_MAC_final(poly1305_, out, &written, AEAD_TAG_SIZE) == 1 &&
                  written == AEAD_TAG_SIZE;
  // Reached on failure too, as the chain above only sets `ok`.
  OPENSSL_cleanse(scratch_.data(), POLY1305_KEY_SIZE);
  return ok;
}

// `out` needs room for the plaintext and 16 bytes of tag. It may be the plaintext's own buffer,
// which keystream has copied by then, but must not overlap `ad`, which is read after `out` is
// written. When tag fails, `out` already holds ciphertext without a valid tag.
bool AeadContext::seal(const SymmetricKey& key, uint64_t counter, std::span<const uint8_t> ad,
                       std::span<const uint8_t> plaintext, uint8_t* out) {
  if (!keystream(key, counter, plaintext)) return false;
  std::copy_n(scratch_.data() + CHACHA_BLOCK_SIZE, plaintext.size(), out);
  return tag(ad, std::span(out, plaintext.size()), out + plaintext.size());
}

bool AeadContext::open(const SymmetricKey& key, uint64_t counter, std::span<const uint8_t> ad,
                       std::span<const uint8_t> sealed, uint8_t* out) {
  // Exactly 16 bytes is a valid length: an empty message that is all tag.
  if (sealed.size() < AEAD_TAG_SIZE) return false;
  const std::span<const uint8_t> ciphertext = sealed.first(sealed.size() - AEAD_TAG_SIZE);
  uint8_t expected[AEAD_TAG_SIZE];
  // The tag is checked over the ciphertext before anything is written to
  // `out`, which may be where the ciphertext is.
  if (!keystream(key, counter, ciphertext) || !tag(ad, ciphertext, expected) ||
      CRYPTO_memcmp(expected, ciphertext.data() + ciphertext.size(), AEAD_TAG_SIZE) != 0)
    return false;
  std::copy_n(scratch_.data() + CHACHA_BLOCK_SIZE, ciphertext.size(), out);
  return true;
}

namespace {
// The first 16 nonce bytes go into the subkey; xseal and xopen pass the last 8 as the counter,
// which keystream stores back in the same byte order.
SymmetricKey xchachaSubkey(const SymmetricKey& key, std::span<const uint8_t, COOKIE_NONCE_SIZE> nonce) {
  SymmetricKey subkey;
  hchacha20(key.bytes(), nonce.first<16>(), subkey.bytes());
  return subkey;
}
}  // namespace

bool AeadContext::xseal(const SymmetricKey& key, std::span<const uint8_t, COOKIE_NONCE_SIZE> nonce,
                        std::span<const uint8_t> ad, std::span<const uint8_t> plaintext, uint8_t* out) {
  return seal(xchachaSubkey(key, nonce), loadLe64(nonce.data() + 16), ad, plaintext, out);
}

bool AeadContext::xopen(const SymmetricKey& key, std::span<const uint8_t, COOKIE_NONCE_SIZE> nonce,
                        std::span<const uint8_t> ad, std::span<const uint8_t> sealed, uint8_t* out) {
  return open(xchachaSubkey(key, nonce), loadLe64(nonce.data() + 16), ad, sealed, out);
}

void hchacha20(std::span<const uint8_t, KEY_SIZE> key, std::span<const uint8_t, 16> input,
               std::span<uint8_t, KEY_SIZE> out) {
  // The other twelve words start at zero and are filled below: the key in words 4 to 11, the input
  // in 12 to 15.
  uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"
  for (int i = 0; i < 8; ++i) s[4 + i] = loadLe32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) s[12 + i] = loadLe32(input.data() + 4 * i);
  // Each pass is two rounds, columns then diagonals, so ten passes make ChaCha's 20.
  for (int round = 0; round < 10; ++round) {
    quarterRound(s, 0, 4, 8, 12);
    quarterRound(s, 1, 5, 9, 13);
    quarterRound(s, 2, 6, 10, 14);
    quarterRound(s, 3, 7, 11, 15);
    quarterRound(s, 0, 5, 10, 15);
    quarterRound(s, 1, 6, 11, 12);
    quarterRound(s, 2, 7, 8, 13);
    quarterRound(s, 3, 4, 9, 14);
  }
  // Unlike a ChaCha20 block, the starting state is not added back; the output is the first and
  // last four words as they stand.
  for (int i = 0; i < 4; ++i) {
    storeLe32(out.data() + 4 * i, s[i]);
    storeLe32(out.data() + 16 + 4 * i, s[12 + i]);
  }
  OPENSSL_cleanse(s, sizeof s);
}

// ---- BLAKE2s ----

bool blake2s(std::span<uint8_t, HASH_SIZE> out, std::initializer_list<std::span<const uint8_t>> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2s256(), nullptr) != 1) return false;
  for (auto part : parts)
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) return false;
  unsigned int length = 0;
  return EVP_DigestFinal_ex(ctx.get(), out.data(), &length) == 1 && length == out.size();
}

bool keyedBlake2s(std::span<uint8_t> out, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  if (key.empty() || key.size() > 32 || out.empty() || out.size() > 32) return false;
  // `params` points at this variable, so it must live through runMac. BLAKE2s mixes the output
  // length into its state: a 16-byte MAC is not the first half of the 32-byte one.
  std::size_t size = out.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  return runMac("BLAKE2SMAC", params, key, {data}, out);
}

bool hmacBlake2s(std::span<uint8_t, HASH_SIZE> out, std::span<const uint8_t> key,
                 std::initializer_list<std::span<const uint8_t>> parts) {
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // HMAC accepts an empty key; OpenSSL wants a non-null pointer for it.
  static const uint8_t none = 0;
  if (key.empty()) key = std::span(&none, 0);
  return runMac("HMAC", params, key, parts, out);
}

// HKDF over HMAC-BLAKE2s: `key` and `input` give prk, then each output is the HMAC under prk of
// the output before it and a counter byte from 1. A failure midway leaves the earlier outputs
// written.
bool kdf(std::span<SymmetricKey* const> outs, std::span<const uint8_t> key, std::span<const uint8_t> input) {
  if (outs.empty() || outs.size() > 3) return false;
  SymmetricKey prk;
  SymmetricKey previous;
  // The last use of `key` and `input`, before any output is written, so an output may be the same
  // object as the key and update it in place.
  if (!hmacBlake2s(prk.bytes(), key, {input})) return false;
  for (std::size_t i = 0; i < outs.size(); ++i) {
    const uint8_t counter = uint8_t(i + 1);
    std::span<const uint8_t> chained = i == 0 ? std::span<const uint8_t>() : previous.bytes();
    SymmetricKey next;
    if (!hmacBlake2s(next.bytes(), prk.bytes(), {chained, std::span(&counter, 1)})) return false;
    previous = next;
    *outs[i] = next;
  }
  return true;
}

// The number of outputs is not mixed in: for the same key and input, this gives the first output
// of kdf2 and kdf3.
bool kdf1(SymmetricKey& out1, const SymmetricKey& key, std::span<const uint8_t> input) {
  SymmetricKey* outs[] = {&out1};
  return kdf(outs, key.bytes(), input);
}

bool kdf2(SymmetricKey& out1, SymmetricKey& out2, const SymmetricKey& key, std::span<const uint8_t> input) {
  SymmetricKey* outs[] = {&out1, &out2};
  return kdf(outs, key.bytes(), input);
}

bool kdf3(SymmetricKey& out1, SymmetricKey& out2, SymmetricKey& out3, const SymmetricKey& key,
          std::span<const uint8_t> input) {
  SymmetricKey* outs[] = {&out1, &out2, &out3};
  return kdf(outs, key.bytes(), input);
}

}  // namespace wg
