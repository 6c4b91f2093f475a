// The WireGuard handshake between two in-process peers with fixed keys:
// both sides' keypairs, transport both ways, and every way an initiation or
// response must be refused.
#include "engine/noise.hpp"

#include <gtest/gtest.h>

#include "engine/cookie.hpp"
#include "tests/unit/engine_test_support.hpp"

namespace wg {
namespace {

// Plays both ends of a handshake in memory: an initiation is made, opened and admitted by the
// responder, answered, and the answer consumed, which gives each side a keypair. The two Handshake
// objects in the fixture carry the state from step to step, so the calls work only in that order.
// Times and timestamps are passed in by the tests, which therefore move time on without sleeping.
// An Error is true when something failed, so EXPECT_TRUE around accept() expects a refusal.
constexpr uint32_t kInitiatorIndex = 0x11223344;
constexpr uint32_t kResponderIndex = 0x55667788;
constexpr std::size_t kMtu = 1420;

// Counts from a fixed base: timestampAt(2) stands for 1'700'000'002 seconds. It is independent of
// `now`: this value travels inside the message and decides replays, while `now` decides the flood
// interval.
Tai64n timestampAt(int seconds) {
  return tai64n(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000 + seconds)));
}

class HandshakeTest : public ::testing::Test {
 protected:
  HandshakeTest()
      : initiator(*StaticIdentity::fromPrivateKey(test::fixedKey(0x11))),
        responder(*StaticIdentity::fromPrivateKey(test::fixedKey(0x22))),
        initiatorSide(responder.publicKey),
        responderSide(initiator.publicKey) {}

  void setPresharedKey(const SymmetricKey& psk) {
    initiatorSide.setPresharedKey(psk);
    responderSide.setPresharedKey(psk);
  }

  // Starts a new exchange in initiatorSide under kInitiatorIndex, even when the caller drops the
  // message. A test that wants several initiations accepted must pass rising seconds.
  MessageInitiation initiate(int second = 0) {
    auto message = initiatorSide.createInitiation(initiator, kInitiatorIndex, timestampAt(second));
    EXPECT_TRUE(message.ok()) << message.error().text();
    return *message;
  }

  // The responder's two steps; the error of the one that failed.
  Error accept(const MessageInitiation& message, TimePoint at) {
    // Opening takes only the responder's identity and yields the sender's static key; the peer's
    // own Handshake then judges the result.
    auto opened = openInitiation(responder, message);
    if (!opened.ok()) return opened.error();
    EXPECT_EQ(opened->initiatorStatic, initiator.publicKey);
    return responderSide.acceptInitiation(responder, *opened, at);
  }

  // A full handshake; the keypairs of initiator and responder.
  // Null keypairs when a step failed.
  std::pair<std::shared_ptr<Keypair>, std::shared_ptr<Keypair>> handshake(int second) {
    auto initiation = initiate(second);
    Error err = accept(initiation, now);
    EXPECT_FALSE(err) << err.text();
    // The responder has its keypair as soon as it writes the response, the initiator only after
    // consuming it.
    auto response = responderSide.createResponse(kResponderIndex, now);
    if (!response.ok()) return {};
    auto keypair = initiatorSide.consumeResponse(initiator, response->message, now);
    if (!keypair.ok()) return {};
    return {*keypair, response->keypair};
  }

  // The identities must stay declared before the handshakes: members are built in declaration
  // order, and each Handshake takes the other side's public key.
  StaticIdentity initiator;
  StaticIdentity responder;
  Handshake initiatorSide;
  Handshake responderSide;
  TimePoint now = TimePoint(1000s);
};

// Seals `text` from one keypair and opens it with the other.
std::string sendOver(const Keypair& from, Keypair& fromCounter, const Keypair& to, const std::string& text) {
  AeadContext aead;
  // The 23 bytes of "ping from the initiator" are padded to 32, and the overhead adds room for the
  // transport header and the authentication tag.
  std::vector<uint8_t> buffer(MESSAGE_TRANSPORT_OVERHEAD + paddedSize(text.size(), kMtu));
  std::copy(text.begin(), text.end(), buffer.begin() + MESSAGE_TRANSPORT_HEADER_SIZE);
  // Taking a counter changes the keypair, hence the second, non-const reference to the same
  // sender. A counter must not serve twice under one key.
  auto size = sealTransport(aead, from, *fromCounter.nextSendCounter(), buffer, text.size(), kMtu);
  if (!size) return "<seal failed>";
  buffer.resize(*size);
  auto opened = openTransport(aead, to, buffer);
  if (!opened) return "<open failed>";
  // Opening works in place and leaves the padding on, so the text is cut out by its known length.
  return std::string(buffer.begin() + MESSAGE_TRANSPORT_HEADER_SIZE,
                     buffer.begin() + MESSAGE_TRANSPORT_HEADER_SIZE + text.size());
}

TEST_F(HandshakeTest, CompletesWithAndWithoutPresharedKeyAndCarriesDataBothWays) {
  for (bool withPsk : {false, true}) {
    SCOPED_TRACE(withPsk ? "with preshared key" : "without preshared key");
    if (withPsk) setPresharedKey(test::fixedKey(0x33));
    // Both rounds share one responderSide, which remembers the last initiation it accepted. The
    // second needs a later arrival to clear the flood interval and a later timestamp, 2 after 1,
    // not to count as a replay.
    now += 1s;
    auto [mine, theirs] = handshake(withPsk ? 2 : 1);
    ASSERT_TRUE(mine && theirs);
    EXPECT_TRUE(mine->isInitiator());
    EXPECT_FALSE(theirs->isInitiator());
    EXPECT_EQ(mine->localIndex(), kInitiatorIndex);
    EXPECT_EQ(mine->remoteIndex(), kResponderIndex);
    EXPECT_EQ(theirs->localIndex(), kResponderIndex);
    EXPECT_EQ(theirs->remoteIndex(), kInitiatorIndex);
    EXPECT_EQ(mine->created(), now);
    EXPECT_EQ(test::toHex(mine->sendingKey().bytes()), test::toHex(theirs->receivingKey().bytes()));
    EXPECT_EQ(test::toHex(mine->receivingKey().bytes()), test::toHex(theirs->sendingKey().bytes()));
    EXPECT_NE(test::toHex(mine->sendingKey().bytes()), test::toHex(mine->receivingKey().bytes()));

    EXPECT_EQ(sendOver(*mine, *mine, *theirs, "ping from the initiator"), "ping from the initiator");
    EXPECT_EQ(sendOver(*theirs, *theirs, *mine, "pong from the responder"), "pong from the responder");
    // Sealed with the sending key but opened with the receiving key of the same keypair, so it
    // must fail.
    EXPECT_EQ(sendOver(*mine, *mine, *mine, "to myself"), "<open failed>") << "directions are not separate";
    EXPECT_FALSE(initiatorSide.pendingLocalIndex()) << "the handshake state outlived its keypair";
  }
}

TEST_F(HandshakeTest, DifferentPresharedKeysFailAtTheResponse) {
  initiatorSide.setPresharedKey(test::fixedKey(0x33));
  responderSide.setPresharedKey(test::fixedKey(0x34));
  auto initiation = initiate();
  // The preshared key enters the exchange only with the response, so the responder cannot notice
  // the mismatch here.
  ASSERT_FALSE(accept(initiation, now));
  auto response = responderSide.createResponse(kResponderIndex, now);
  ASSERT_TRUE(response.ok());
  EXPECT_FALSE(initiatorSide.consumeResponse(initiator, response->message, now).ok());
  EXPECT_EQ(initiatorSide.pendingLocalIndex(), kInitiatorIndex) << "a failed response ends the exchange";
}

// Each field of the Noise body flipped in turn; the indices and macs are
// not the handshake's to authenticate (mac1 covers them, see below).
TEST_F(HandshakeTest, RefusesAnInitiationWithAnyNoiseFieldAltered) {
  const auto original = initiate();
  // Bytes 8 to 39 are the ephemeral key, 40 to 87 the encrypted static key and 88 to 115 the
  // encrypted timestamp.
  for (std::size_t offset = 8; offset < 116; ++offset) {
    MessageInitiation altered = original;
    altered.asBytes()[offset] ^= 0x01;
    // Each attempt arrives at a different second, so that the flood interval cannot be what
    // refuses it.
    EXPECT_TRUE(accept(altered, now + std::chrono::seconds(offset))) << "byte " << offset;
  }
  // Also shows that the refusals left nothing behind: a remembered timestamp or arrival time would
  // get this message refused.
  EXPECT_FALSE(accept(original, now)) << "the unaltered message";
}

TEST_F(HandshakeTest, RefusesAResponseWithAnyFieldAlteredAndKeepsWaitingForTheRealOne) {
  auto initiation = initiate();
  ASSERT_FALSE(accept(initiation, now));
  auto response = responderSide.createResponse(kResponderIndex, now);
  ASSERT_TRUE(response.ok());
  for (std::size_t offset = 8; offset < 60; ++offset) {  // receiver index, ephemeral, encrypted nothing
    MessageResponse altered = response->message;
    // The top bit matters at byte 43, the last of the ephemeral key: X25519 ignores it, but the
    // handshake hash covers the raw byte, so the change is still caught.
    altered.asBytes()[offset] ^= 0x80;
    EXPECT_FALSE(initiatorSide.consumeResponse(initiator, altered, now).ok()) << "byte " << offset;
  }
  EXPECT_TRUE(initiatorSide.consumeResponse(initiator, response->message, now).ok());
  EXPECT_FALSE(initiatorSide.consumeResponse(initiator, response->message, now).ok()) << "consumed twice";
}

TEST_F(HandshakeTest, EveryAlteredByteOfAHandshakeMessageFailsMac1OrTheHandshake) {
  CookieGenerator toResponder(responder.publicKey);
  CookieChecker atResponder(responder.publicKey);
  // Four address bytes, then the port in network order: 0xca6c is 51820.
  const std::array<uint8_t, 6> source{127, 0, 0, 1, 0xca, 0x6c};
  auto original = initiate();
  ASSERT_TRUE(toResponder.addMacs(original.asBytes(), now));
  ASSERT_EQ(atResponder.check(original.asBytes(), source, now), MacCheck::validMac1);
  for (std::size_t offset = 0; offset < MESSAGE_INITIATION_SIZE; ++offset) {
    MessageInitiation altered = original;
    altered.asBytes()[offset] ^= 0x04;
    MacCheck verdict = atResponder.check(altered.asBytes(), source, now);
    // mac1 sits in bytes 116 to 131 and covers what precedes it; mac2, from 132 on, lies outside
    // it. Damage there leaves the verdict at validMac1.
    if (offset >= 132) {
      EXPECT_EQ(verdict, MacCheck::validMac1) << "a wrong mac2 must not count as valid, byte " << offset;
    } else {
      EXPECT_EQ(verdict, MacCheck::invalidMac1) << "byte " << offset;
    }
  }
}

TEST_F(HandshakeTest, RefusesReplayedOlderAndTooFrequentInitiations) {
  auto first = initiate(10);
  ASSERT_FALSE(accept(first, now));
  EXPECT_TRUE(accept(first, now + 1s)) << "a replay of the accepted initiation";
  EXPECT_TRUE(accept(initiate(9), now + 2s)) << "an older timestamp";
  EXPECT_TRUE(accept(initiate(10), now + 3s)) << "the same timestamp";
  TimePoint later = now + 4s;
  ASSERT_FALSE(accept(initiate(11), later));
  EXPECT_TRUE(accept(initiate(12), later + HANDSHAKE_INITIATION_RATE - 1ms)) << "within the flood interval";
  // Only 1ms after the refused attempt, yet accepted: the interval runs from the last accepted
  // initiation, and a refusal does not restart it.
  EXPECT_FALSE(accept(initiate(13), later + HANDSHAKE_INITIATION_RATE)) << "just after the flood interval";
}

TEST_F(HandshakeTest, RefusesInitiationsForAnotherResponderOrFromAnotherPeer) {
  auto initiation = initiate();
  auto stranger = *StaticIdentity::fromPrivateKey(test::fixedKey(0x44));
  EXPECT_FALSE(openInitiation(stranger, initiation).ok()) << "addressed to someone else";

  auto opened = openInitiation(responder, initiation);
  ASSERT_TRUE(opened.ok());
  // This peer expects the stranger's static key, while the opened message carries the initiator's.
  Handshake otherPeer(stranger.publicKey);
  EXPECT_TRUE(otherPeer.acceptInitiation(responder, *opened, now)) << "matched to the wrong peer";
  EXPECT_FALSE(otherPeer.createResponse(kResponderIndex, now).ok()) << "answered after a refusal";
}

TEST_F(HandshakeTest, RefusesStepsOutOfOrder) {
  EXPECT_FALSE(responderSide.createResponse(kResponderIndex, now).ok()) << "a response without an initiation";
  auto initiation = initiate();
  ASSERT_FALSE(accept(initiation, now));
  auto response = responderSide.createResponse(kResponderIndex, now);
  ASSERT_TRUE(response.ok());
  // The first response used up the accepted initiation.
  EXPECT_FALSE(responderSide.createResponse(kResponderIndex + 1, now).ok()) << "two responses to one initiation";

  Handshake fresh(responder.publicKey);
  EXPECT_FALSE(fresh.consumeResponse(initiator, response->message, now).ok()) << "a response nobody asked for";
  initiate();
  initiatorSide.clear();
  EXPECT_FALSE(initiatorSide.consumeResponse(initiator, response->message, now).ok()) << "after clear()";
}

TEST_F(HandshakeTest, ANewInitiationSupersedesTheOneInFlight) {
  initiate(1);
  // Called directly because initiate() has a fixed index; the different one shows at the end which
  // exchange the keypair came from.
  auto second = initiatorSide.createInitiation(initiator, kInitiatorIndex + 1, timestampAt(2));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(initiatorSide.pendingLocalIndex(), kInitiatorIndex + 1);
  ASSERT_FALSE(accept(*second, now));
  auto response = responderSide.createResponse(kResponderIndex, now);
  ASSERT_TRUE(response.ok());
  auto keypair = initiatorSide.consumeResponse(initiator, response->message, now);
  ASSERT_TRUE(keypair.ok());
  EXPECT_EQ((*keypair)->localIndex(), kInitiatorIndex + 1);
}

TEST_F(HandshakeTest, CannotInitiateTowardsALowOrderPublicKey) {
  Handshake broken(PublicKey{});
  EXPECT_FALSE(broken.createInitiation(initiator, kInitiatorIndex, timestampAt(0)).ok());
  // A failed attempt must not leave an index pending, as no message went out that could be
  // answered.
  EXPECT_FALSE(broken.pendingLocalIndex());
}

}  // namespace
}  // namespace wg
