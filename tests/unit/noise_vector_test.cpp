// The Noise pattern against the published cacophony vector for
// Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s. What it is fed: the vector's own
// prologue ("John Galt") in place of WireGuard's identifier, its fixed
// static and ephemeral keys, its psk, and its payloads (16 and 15 bytes) in
// place of WireGuard's timestamp and empty payload. The pattern code is the
// same that WireGuard's messages run through; only these inputs differ.
#include <gtest/gtest.h>

#include "engine/noise_pattern.hpp"
#include "tests/unit/engine_test_support.hpp"

namespace wg {
namespace {

using test::fromHex;
using test::toHex;

TEST(NoiseVector, CacophonyIKpsk2HandshakeAndTransport) {
  auto doc = test::loadVectors("noise-ikpsk2.json");
  ASSERT_EQ(doc["vectors"].size(), 1u);
  const auto& v = doc["vectors"][0];
  ASSERT_EQ(v["protocol_name"], NOISE_CONSTRUCTION);
  ASSERT_EQ(v["init_prologue"], v["resp_prologue"]);
  auto prologue = fromHex(v["init_prologue"]);
  SymmetricKey psk = test::keyFromHex(v["init_psks"][0]);
  auto initiator = StaticIdentity::fromPrivateKey(test::keyFromHex(v["init_static"]));
  auto responder = StaticIdentity::fromPrivateKey(test::keyFromHex(v["resp_static"]));
  ASSERT_TRUE(initiator.ok() && responder.ok());
  ASSERT_EQ(toHex(responder->publicKey), v["init_remote_static"].get<std::string>());
  const auto& messages = v["messages"];
  ASSERT_EQ(messages.size(), 6u);

  // Message 1: initiator to responder.
  NoiseState initiatorState, responderState;
  auto payload1 = fromHex(messages[0]["payload"]);
  std::vector<uint8_t> message1(noiseMessage1Size(payload1.size()));
  ASSERT_FALSE(noiseInitialize(initiatorState, prologue, responder->publicKey));
  ASSERT_FALSE(noiseWriteMessage1(initiatorState, *initiator, responder->publicKey,
                                  test::keyFromHex(v["init_ephemeral"]), payload1, message1));
  EXPECT_EQ(toHex(message1), messages[0]["ciphertext"].get<std::string>());

  ASSERT_FALSE(noiseInitialize(responderState, prologue, responder->publicKey));
  ASSERT_FALSE(noiseReadMessage1Static(responderState, *responder,
                                       std::span(message1).first<2 * KEY_SIZE + AEAD_TAG_SIZE>()));
  EXPECT_EQ(responderState.remoteStatic, initiator->publicKey);
  std::vector<uint8_t> received1(payload1.size());
  ASSERT_FALSE(noiseReadMessage1Payload(responderState, *responder,
                                        std::span(message1).subspan(2 * KEY_SIZE + AEAD_TAG_SIZE), received1));
  EXPECT_EQ(received1, payload1);

  // Message 2: responder to initiator.
  auto payload2 = fromHex(messages[1]["payload"]);
  std::vector<uint8_t> message2(noiseMessage2Size(payload2.size()));
  ASSERT_FALSE(noiseWriteMessage2(responderState, test::keyFromHex(v["resp_ephemeral"]), psk, payload2, message2));
  EXPECT_EQ(toHex(message2), messages[1]["ciphertext"].get<std::string>());
  std::vector<uint8_t> received2(payload2.size());
  ASSERT_FALSE(noiseReadMessage2(initiatorState, *initiator, psk, message2, received2));
  EXPECT_EQ(received2, payload2);

  EXPECT_EQ(toHex(initiatorState.hash.bytes()), v["handshake_hash"].get<std::string>());
  EXPECT_EQ(toHex(responderState.hash.bytes()), v["handshake_hash"].get<std::string>());

  // Transport: Split() keys, counters from 0 in each direction, no AD.
  SymmetricKey initiatorSends, responderSends, check1, check2;
  ASSERT_FALSE(noiseSplit(initiatorState, initiatorSends, responderSends));
  ASSERT_FALSE(noiseSplit(responderState, check1, check2));
  EXPECT_EQ(toHex(check1.bytes()) + toHex(check2.bytes()),
            toHex(initiatorSends.bytes()) + toHex(responderSends.bytes()));
  AeadContext aead;
  for (std::size_t i = 2; i < messages.size(); ++i) {
    bool fromInitiator = i % 2 == 0;
    uint64_t counter = (i - 2) / 2;
    auto payload = fromHex(messages[i]["payload"]);
    std::vector<uint8_t> sealed(payload.size() + AEAD_TAG_SIZE);
    ASSERT_TRUE(aead.seal(fromInitiator ? initiatorSends : responderSends, counter, {}, payload, sealed.data()));
    EXPECT_EQ(toHex(sealed), messages[i]["ciphertext"].get<std::string>()) << "transport message " << i;
  }
}

}  // namespace
}  // namespace wg
