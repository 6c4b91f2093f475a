// The crypto wrappers against published vectors (HChaCha20,
// XChaCha20-Poly1305, BLAKE2s, the KDF chain), against OpenSSL's own
// ChaCha20-Poly1305, and their failure cases.
#include "engine/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "engine/messages.hpp"
#include "tests/unit/engine_test_support.hpp"

namespace wg {
namespace {

using test::fromHex;
using test::toHex;

TEST(Crypto, HChaCha20MatchesPublishedVectors) {
  auto doc = test::loadVectors("xchacha20poly1305.json");
  // Without a minimum count, a file that lost its vectors would pass, as the loop would have
  // nothing to compare.
  ASSERT_GE(doc["hchacha20"].size(), 11u);
  for (const auto& v : doc["hchacha20"]) {
    auto key = test::arrayFromHex<32>(v["key"]);
    auto input = test::arrayFromHex<16>(v["nonce"]);
    std::array<uint8_t, 32> out{};
    hchacha20(key, input, out);
    EXPECT_EQ(toHex(out), v["output"].get<std::string>()) << v["source"];
  }
}

TEST(Crypto, XChaCha20Poly1305MatchesPublishedVectorsBothWays) {
  auto doc = test::loadVectors("xchacha20poly1305.json");
  ASSERT_GE(doc["xchacha20poly1305"].size(), 2u);
  // One context serves all vectors, each with the key its vector gives, so state left over from an
  // earlier message would show as a mismatch.
  AeadContext aead;
  for (const auto& v : doc["xchacha20poly1305"]) {
    SymmetricKey key = test::keyFromHex(v["key"]);
    auto nonce = test::arrayFromHex<24>(v["nonce"]);
    auto ad = fromHex(v["aad"]);
    auto plaintext = fromHex(v["plaintext"]);
    // Sealing writes the ciphertext with the tag right behind it, which is why the expected text
    // below is the two fields joined.
    std::vector<uint8_t> sealed(plaintext.size() + AEAD_TAG_SIZE);
    ASSERT_TRUE(aead.xseal(key, nonce, ad, plaintext, sealed.data()));
    EXPECT_EQ(toHex(sealed), v["ciphertext"].get<std::string>() + v["tag"].get<std::string>()) << v["source"];

    std::vector<uint8_t> opened(plaintext.size());
    ASSERT_TRUE(aead.xopen(key, nonce, ad, sealed, opened.data()));
    EXPECT_EQ(opened, plaintext);
    // One flipped bit has to be enough. With more than 16 bytes of plaintext the middle lies in
    // the ciphertext, with fewer in the tag, and the tag check must catch either.
    sealed[sealed.size() / 2] ^= 1;
    EXPECT_FALSE(aead.xopen(key, nonce, ad, sealed, opened.data()));
  }
}

TEST(Crypto, Blake2sMatchesPublishedVectorsKeyedAndUnkeyed) {
  auto doc = test::loadVectors("blake2s.json");
  ASSERT_GE(doc["vectors"].size(), 29u);
  int keyed = 0;
  for (const auto& v : doc["vectors"]) {
    auto in = fromHex(v["in"]);
    auto key = fromHex(v["key"]);
    std::array<uint8_t, 32> out{};
    // An empty key in the file means plain BLAKE2s. It needs a call of its own, because
    // keyedBlake2s refuses an empty key, as a later test checks.
    if (key.empty()) {
      ASSERT_TRUE(blake2s(out, {in}));
    } else {
      ++keyed;
      ASSERT_TRUE(keyedBlake2s(out, key, in));
    }
    EXPECT_EQ(toHex(out), v["out"].get<std::string>()) << "input of " << in.size() << " bytes";
  }
  // An exact count, so that the keyed branch cannot drop out unnoticed; it has to change whenever
  // keyed vectors are added or removed.
  EXPECT_EQ(keyed, 14);
}

TEST(Crypto, Blake2sHashesTheConcatenationOfItsParts) {
  auto whole = fromHex("000102030405060708");
  std::array<uint8_t, 32> one{}, split{};
  ASSERT_TRUE(blake2s(one, {whole}));
  // The nine bytes are passed as parts of three and six, which must hash like one piece.
  ASSERT_TRUE(blake2s(split, {std::span(whole).first(3), std::span(whole).subspan(3)}));
  EXPECT_EQ(one, split);
}

// The 16-byte output sets BLAKE2s's digest length parameter; it is not a
// truncation of the 32-byte output. No published vector has this size: the
// expected values were computed with Python's hashlib.blake2s(key=...,
// digest_size=16), an independent implementation.
TEST(Crypto, KeyedBlake2sWith16ByteOutputMatchesAnIndependentImplementation) {
  struct Case {
    std::vector<uint8_t> key, data;
    const char* expected;
  } cases[] = {
      {fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"), {'a', 'b', 'c'},
       "61ba5f165c194692e09d12520cc4c74a"},
      {fromHex("000102030405060708090a0b0c0d0e0f"), {}, "9018c671bb7e94a6d540a91765bbecad"},
  };
  // Fills the second case's data with the bytes 0 to 64. These 65 bytes are one more than a
  // BLAKE2s block of 64, so the message runs into a further block.
  for (std::size_t i = 0; i < 65; ++i) cases[1].data.push_back(uint8_t(i));
  for (const auto& c : cases) {
    Mac out{};
    ASSERT_TRUE(keyedBlake2s(out, c.key, c.data));
    EXPECT_EQ(toHex(out), c.expected);
  }
  Mac out{};
  EXPECT_FALSE(keyedBlake2s(out, {}, cases[0].data)) << "an empty key is not keyed BLAKE2s";
}

TEST(Crypto, KdfChainMatchesPublishedVectors) {
  auto doc = test::loadVectors("wireguard-kdf.json");
  ASSERT_EQ(doc["vectors"].size(), 3u);
  for (const auto& v : doc["vectors"]) {
    auto key = fromHex(v["chaining_key"]);
    auto input = fromHex(v["input"]);
    // Each vector is run for one, two and three outputs, since the number of outputs is the length
    // of the span passed in.
    for (std::size_t n = 1; n <= 3; ++n) {
      SymmetricKey t[3];
      SymmetricKey* outs[] = {&t[0], &t[1], &t[2]};
      ASSERT_TRUE(kdf(std::span(outs, n), key, input));
      for (std::size_t i = 0; i < n; ++i)
        EXPECT_EQ(toHex(t[i].bytes()), v["out" + std::to_string(i + 1)].get<std::string>()) << "KDF" << n;
      // Outputs that were not asked for must stay zero as constructed: with n = 2, t[0] and t[1]
      // are compared with the vector and t[2] has to be untouched.
      for (std::size_t i = n; i < 3; ++i) EXPECT_TRUE(t[i].isZero()) << "KDF" << n << " wrote output " << i + 1;
    }
  }
}

TEST(Crypto, KdfWithThirtyTwoByteKeysAgreesWithTheGeneralChain) {
  SymmetricKey key = test::fixedKey(7);
  auto input = fromHex("0102");
  SymmetricKey a1, a2, a3, b1, b2, b3;
  ASSERT_TRUE(kdf3(a1, a2, a3, key, input));
  // The general form takes its outputs as an array of pointers, and the array's length, three
  // here, says how many to derive.
  SymmetricKey* outs[] = {&b1, &b2, &b3};
  ASSERT_TRUE(kdf(outs, key.bytes(), input));
  EXPECT_EQ(toHex(a1.bytes()) + toHex(a2.bytes()) + toHex(a3.bytes()),
            toHex(b1.bytes()) + toHex(b2.bytes()) + toHex(b3.bytes()));
  // The chaining key is usually both input and first output.
  ASSERT_TRUE(kdf2(key, a2, key, input));
  // The call above wrote its first output over the key it was reading, so this fails if the key is
  // overwritten before its last use. The first output does not depend on how many are derived,
  // hence the comparison with a1. `key` has lost its old value by now, so this check comes last.
  EXPECT_EQ(toHex(key.bytes()), toHex(a1.bytes()));
}

TEST(Crypto, AeadSealsAndOpensInPlaceWithTheCounterAsNonce) {
  AeadContext aead;
  ASSERT_TRUE(aead.valid());
  SymmetricKey key = test::fixedKey(1);
  auto ad = fromHex("aabb");
  std::vector<uint8_t> buffer = fromHex("00112233445566778899");
  const auto plaintext = buffer;
  // Room for the tag behind the ten bytes of plaintext. `plaintext` was copied before this, so it
  // keeps the original length.
  buffer.resize(plaintext.size() + AEAD_TAG_SIZE);
  ASSERT_TRUE(aead.seal(key, 42, ad, std::span(buffer).first(plaintext.size()), buffer.data()));
  std::vector<uint8_t> copy(plaintext.size() + AEAD_TAG_SIZE);
  ASSERT_TRUE(aead.seal(key, 42, ad, plaintext, copy.data()));
  EXPECT_EQ(buffer, copy) << "in place and out of place differ";

  std::vector<uint8_t> out(plaintext.size());
  // Each of these attempts differs from the sealing call in one respect. They write to `out`, so
  // `buffer` still holds the sealed message for the open that must succeed.
  EXPECT_FALSE(aead.open(key, 43, ad, buffer, out.data())) << "another counter";
  EXPECT_FALSE(aead.open(key, 42, {}, buffer, out.data())) << "other additional data";
  EXPECT_FALSE(aead.open(test::fixedKey(2), 42, ad, buffer, out.data())) << "another key";
  // 15 bytes cannot even hold the tag; taking the tag's size from such a length would wrap around
  // to a huge number.
  EXPECT_FALSE(aead.open(key, 42, ad, std::span(buffer).first(AEAD_TAG_SIZE - 1), out.data())) << "too short";
  ASSERT_TRUE(aead.open(key, 42, ad, buffer, buffer.data()));
  // Only the first ten bytes are plaintext again; the buffer keeps its full length of 26.
  EXPECT_EQ(std::vector(buffer.begin(), buffer.begin() + plaintext.size()), plaintext);
}

// OpenSSL's own ChaCha20-Poly1305 as the reference for sealing and opening
// at the lengths where ChaCha20 blocks, Poly1305 blocks and OpenSSL's
// ChaCha20 paths change, with additional data of no, an odd and a whole
// number of blocks, and keys that change from one message to the next.
std::vector<uint8_t> referenceSeal(const SymmetricKey& key, uint64_t counter, std::span<const uint8_t> ad,
                                   std::span<const uint8_t> plaintext) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  uint8_t nonce[12] = {};
  // The nonce is four zero bytes followed by the counter in little-endian order: counter 42 gives
  // 00 00 00 00 2a and seven more zeros.
  storeLe64(nonce + 4, counter);
  std::vector<uint8_t> sealed(plaintext.size() + AEAD_TAG_SIZE);
  int length = 0;
  // The checks are EXPECT because an ASSERT returns without a value, which a function with a
  // result does not allow.
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce), 1);
  // A null output buffer tells OpenSSL that these bytes are additional data: authenticated, but
  // not encrypted.
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), nullptr, &length, ad.data(), int(ad.size())), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), sealed.data(), &length, plaintext.data(), int(plaintext.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), sealed.data() + plaintext.size(), &length), 1);
  // The tag exists only once the final call has run, so this order is fixed.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, AEAD_TAG_SIZE, sealed.data() + plaintext.size()), 1);
  return sealed;
}

TEST(Crypto, AeadAgreesWithOpenSslsOwnAtEveryBoundary) {
  AeadContext aead;
  // Most sizes sit on a block edge or one byte to either side, such as 63, 64 and 65 for
  // ChaCha20's 64-byte block and 15, 16 and 17 for Poly1305's 16-byte one.
  const std::size_t sizes[] = {0, 1, 15, 16, 17, 63, 64, 65, 191, 192, 193, 255, 256, 257, 447, 448, 449,
                               511, 512, 513, 960, 1023, 1024, 1025, 1420, 1424, 4096, 65535};
  const std::vector<uint8_t> ads[] = {{}, fromHex("00112233445566778899aabbcc"), std::vector<uint8_t>(32, 0x5a)};
  uint64_t counter = 0;
  for (std::size_t size : sizes) {
    for (const auto& ad : ads) {
      SCOPED_TRACE(testing::Message() << size << " bytes, " << ad.size() << " of additional data");
      // The keys go 1, 2, 3, 1 and so on, so no two messages in a row share one and a context that
      // kept the previous key would fail at once.
      const SymmetricKey key = test::fixedKey(uint8_t(counter % 3 + 1));
      std::vector<uint8_t> plaintext(size);
      for (std::size_t i = 0; i < size; ++i) plaintext[i] = uint8_t(i * 7 + counter);
      const std::vector<uint8_t> expected = referenceSeal(key, counter, ad, plaintext);

      std::vector<uint8_t> buffer = plaintext;
      buffer.resize(size + AEAD_TAG_SIZE);
      ASSERT_TRUE(aead.seal(key, counter, ad, std::span(buffer).first(size), buffer.data()));
      ASSERT_EQ(buffer, expected);

      std::vector<uint8_t> forged = buffer;
      // Moves the damaged byte about, through ciphertext and tag alike: for 1 byte of plaintext
      // and counter 3 it is byte 39 % 17 = 5, inside the tag. The tag also keeps the size above
      // zero when the plaintext is empty, so the remainder is defined.
      forged[(counter * 13) % forged.size()] ^= 0x80;
      // The filler shows whether a refused open wrote anything: all of it must still be there
      // afterwards.
      std::vector<uint8_t> out(size, 0xee);
      EXPECT_FALSE(aead.open(key, counter, ad, forged, out.data()));
      EXPECT_EQ(out, std::vector<uint8_t>(size, 0xee)) << "a forgery's plaintext was written";
      ASSERT_TRUE(aead.open(key, counter, ad, buffer, buffer.data()));
      // Compares over the plaintext's length only, as the buffer is 16 bytes longer.
      EXPECT_TRUE(std::equal(plaintext.begin(), plaintext.end(), buffer.begin()));
      ++counter;
    }
  }
}

TEST(Crypto, X25519AgreesBothWaysAndRefusesLowOrderPoints) {
  PrivateKey a, b;
  ASSERT_TRUE(generatePrivateKey(a));
  ASSERT_TRUE(generatePrivateKey(b));
  PublicKey pa, pb;
  ASSERT_TRUE(publicKeyOf(a, pa));
  ASSERT_TRUE(publicKeyOf(b, pb));
  SymmetricKey ab, ba;
  ASSERT_TRUE(sharedSecret(a, pb, ab));
  ASSERT_TRUE(sharedSecret(b, pa, ba));
  EXPECT_EQ(toHex(ab.bytes()), toHex(ba.bytes()));
  EXPECT_FALSE(ab.isZero());
  SymmetricKey withOwnPublic;
  // This overload is handed our public key as well, and must come to the same secret as the one
  // without it.
  ASSERT_TRUE(sharedSecret(a, pa, pb, withOwnPublic));
  EXPECT_EQ(toHex(withOwnPublic.bytes()), toHex(ab.bytes())) << "given our public key";

  // Points of small order give an all-zero result, which must fail.
  PublicKey zero{};
  // The first byte is 1 and the rest are 0, which in little-endian order is the coordinate 1.
  PublicKey one{1};
  SymmetricKey out;
  EXPECT_FALSE(sharedSecret(a, zero, out));
  EXPECT_FALSE(sharedSecret(a, one, out));
  // The overload that takes our public key has to refuse such a point too.
  EXPECT_FALSE(sharedSecret(a, pa, zero, out));
}

TEST(Crypto, PublicKeyIgnoresTheBitsClampingClears) {
  PrivateKey raw = test::fixedKey(0xff);
  PrivateKey clamped = raw;
  clampPrivateKey(clamped);
  // Clamping clears the low three bits of the first byte, so 0xff becomes 0xf8, and the top bit of
  // the last, so 0xff becomes 0x7f. The raw key still has those bits set, and both must lead to
  // one public key.
  EXPECT_EQ(clamped.data()[0], 0xf8);
  EXPECT_EQ(clamped.data()[31], 0x7f);
  PublicKey fromRaw, fromClamped;
  ASSERT_TRUE(publicKeyOf(raw, fromRaw));
  ASSERT_TRUE(publicKeyOf(clamped, fromClamped));
  EXPECT_EQ(fromRaw, fromClamped);
}

TEST(Crypto, ConstantTimeEqualComparesEveryByte) {
  auto a = fromHex("00112233");
  auto b = fromHex("00112234");
  EXPECT_TRUE(constantTimeEqual(a.data(), a.data(), a.size()));
  EXPECT_FALSE(constantTimeEqual(a.data(), b.data(), a.size()));
  // The two differ only in their fourth byte, 33 against 34, so they are equal over three bytes
  // and unequal over four; a comparison that stopped a byte early would miss it.
  EXPECT_TRUE(constantTimeEqual(a.data(), b.data(), 3));
}

}  // namespace
}  // namespace wg
