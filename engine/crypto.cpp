#include "engine/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>
#include <utility>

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
  PrivateKey clamped = key;
  clampPrivateKey(clamped);
  if (!ownPublic) return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, clamped.data(), clamped.size()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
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

bool derive(const Pkey& local, const PublicKey& publicKey, SymmetricKey& out) {
  Pkey remote(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, publicKey.data(), publicKey.size()));
  if (!local || !remote) return false;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(local.get(), nullptr));
  std::size_t length = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), remote.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1 || length != out.size()) {
    out.clear();
    return false;
  }
  return !out.isZero();
}

// Runs the MAC `name` (with `params`) keyed with `key` over `parts` into out.
bool runMac(const char* name, OSSL_PARAM* params, std::span<const uint8_t> key,
            std::initializer_list<std::span<const uint8_t>> parts, std::span<uint8_t> out) {
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, name, nullptr));
  if (!mac) return false;
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) return false;
  for (auto part : parts)
    if (EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) return false;
  std::size_t written = 0;
  return EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) == 1 && written == out.size();
}

uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void quarterRound(uint32_t* s, int a, int b, int c, int d) {
  s[a] += s[b]; s[d] = rotl(s[d] ^ s[a], 16);
  s[c] += s[d]; s[b] = rotl(s[b] ^ s[c], 12);
  s[a] += s[b]; s[d] = rotl(s[d] ^ s[a], 8);
  s[c] += s[d]; s[b] = rotl(s[b] ^ s[c], 7);
}

}  // namespace

bool constantTimeEqual(const uint8_t* a, const uint8_t* b, std::size_t n) { return CRYPTO_memcmp(a, b, n) == 0; }

bool randomBytes(std::span<uint8_t> out) {
  return out.empty() || RAND_bytes(out.data(), int(out.size())) == 1;
}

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

bool sharedSecret(const PrivateKey& privateKey, const PublicKey& ownPublic, const PublicKey& publicKey,
                  SymmetricKey& out) {
  return derive(x25519PrivateKey(privateKey, &ownPublic), publicKey, out);
}

// ---- AEAD ----

AeadContext::AeadContext()
    : ctx_(EVP_CIPHER_CTX_new()), cipher_(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr)) {
  // Bind the cipher once; each call then only sets key, nonce and direction.
  if (valid() && EVP_CipherInit_ex2(ctx_, cipher_, nullptr, nullptr, 1, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

AeadContext::~AeadContext() {
  EVP_CIPHER_CTX_free(ctx_);
  EVP_CIPHER_free(cipher_);
}

AeadContext::AeadContext(AeadContext&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)),
      cipher_(std::exchange(other.cipher_, nullptr)),
      loadedKey_(other.loadedKey_),
      keyLoaded_(std::exchange(other.keyLoaded_, false)) {
  other.loadedKey_.clear();
}

AeadContext& AeadContext::operator=(AeadContext&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  std::swap(cipher_, other.cipher_);
  std::swap(loadedKey_, other.loadedKey_);
  std::swap(keyLoaded_, other.keyLoaded_);
  return *this;
}

bool AeadContext::run(bool encrypt, const SymmetricKey& key, uint64_t counter, std::span<const uint8_t> ad,
                      std::span<const uint8_t> input, uint8_t* out, const uint8_t* tagIn, uint8_t* tagOut) {
  if (!valid()) return false;
  uint8_t nonce[12] = {};
  storeLe64(nonce + 4, counter);
  int length = 0;
  // The tag to check travels with the nonce: one parameter call instead of
  // a control call of its own. The key goes in only when it changed.
  OSSL_PARAM expectedTag[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<uint8_t*>(tagIn), AEAD_TAG_SIZE),
      OSSL_PARAM_construct_end()};
  const bool sameKey = keyLoaded_ && CRYPTO_memcmp(loadedKey_.data(), key.data(), KEY_SIZE) == 0;
  keyLoaded_ = false;
  if (EVP_CipherInit_ex2(ctx_, nullptr, sameKey ? nullptr : key.data(), nonce, encrypt ? 1 : 0,
                         encrypt ? nullptr : expectedTag) != 1)
    return false;
  if (!sameKey) loadedKey_ = key;
  keyLoaded_ = true;
  if (!ad.empty() && EVP_CipherUpdate(ctx_, nullptr, &length, ad.data(), int(ad.size())) != 1) return false;
  if (!input.empty() && EVP_CipherUpdate(ctx_, out, &length, input.data(), int(input.size())) != 1) return false;
  uint8_t nothing[1];  // Final writes no bytes for this cipher but wants a place
  if (EVP_CipherFinal_ex(ctx_, out ? out + input.size() : nothing, &length) != 1) return false;
  if (!encrypt) return true;
  OSSL_PARAM tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tagOut, AEAD_TAG_SIZE),
                      OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_get_params(ctx_, tag) == 1;
}

bool AeadContext::seal(const SymmetricKey& key, uint64_t counter, std::span<const uint8_t> ad,
                       std::span<const uint8_t> plaintext, uint8_t* out) {
  return run(true, key, counter, ad, plaintext, out, nullptr, out + plaintext.size());
}

bool AeadContext::open(const SymmetricKey& key, uint64_t counter, std::span<const uint8_t> ad,
                       std::span<const uint8_t> sealed, uint8_t* out) {
  if (sealed.size() < AEAD_TAG_SIZE) return false;
  std::size_t length = sealed.size() - AEAD_TAG_SIZE;
  // The tag is read before decryption, which may overwrite it when in place.
  uint8_t tag[AEAD_TAG_SIZE];
  std::copy_n(sealed.data() + length, AEAD_TAG_SIZE, tag);
  return run(false, key, counter, ad, sealed.first(length), out, tag, nullptr);
}

namespace {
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
  uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"
  for (int i = 0; i < 8; ++i) s[4 + i] = loadLe32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) s[12 + i] = loadLe32(input.data() + 4 * i);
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

bool kdf(std::span<SymmetricKey* const> outs, std::span<const uint8_t> key, std::span<const uint8_t> input) {
  if (outs.empty() || outs.size() > 3) return false;
  SymmetricKey prk;
  SymmetricKey previous;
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
