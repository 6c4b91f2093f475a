// mac1, mac2 and cookie replies between an initiator's CookieGenerator and a
// responder's CookieChecker, with time driven by hand.
#include "engine/cookie.hpp"

#include <gtest/gtest.h>

#include "engine/noise_pattern.hpp"
#include "tests/unit/engine_test_support.hpp"

namespace wg {
namespace {

// The tests share one message object: sendAt() writes the macs into it, and getCookie() answers it
// as last signed. So sendAt() has to run before getCookie(), and a test that changes the message
// must sign it again.
class CookieTest : public ::testing::Test {
 protected:
  CookieTest()
      : responder(*StaticIdentity::fromPrivateKey(test::fixedKey(0x22))),
        generator(responder.publicKey),
        checker(responder.publicKey) {
    message.sender = {1, 2, 3, 4};
    message.ephemeral.fill(0x5a);
  }

  // Signs the message as the initiator would at `at`; the verdict at the responder.
  MacCheck sendAt(TimePoint at, std::span<const uint8_t> from) {
    // EXPECT is used because googletest's ASSERT macros need a function returning void.
    EXPECT_TRUE(generator.addMacs(message.asBytes(), at));
    return checker.check(message.asBytes(), from, at);
  }

  // Under load: the responder answers with a cookie reply, the initiator takes it.
  void getCookie(TimePoint at) {
    auto reply = checker.createReply(message.asBytes(), source, at);
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    // The reply must carry back the sender index of the message it answers, so that the initiator
    // can tell which one it was.
    EXPECT_EQ(loadLe32(reply->receiver.data()), loadLe32(message.sender.data()));
    auto parsed = MessageCookieReply::fromBytes(reply->asBytes());
    ASSERT_TRUE(parsed);
    Error err = generator.consumeReply(*parsed, at);
    ASSERT_FALSE(err) << err.text();
  }

  // Must stay declared ahead of the generator and the checker: members are initialised in
  // declaration order, and both are built from its public key.
  StaticIdentity responder;
  CookieGenerator generator;
  CookieChecker checker;
  MessageInitiation message;  // the macs only look at its bytes
  // Four address bytes, then the port in network byte order: 0xca6c is 51820. The next field
  // differs only in the port, 51821.
  const std::array<uint8_t, 6> source{192, 0, 2, 1, 0xca, 0x6c};
  const std::array<uint8_t, 6> otherPort{192, 0, 2, 1, 0xca, 0x6d};
  TimePoint start = TimePoint(5000s);
};

TEST_F(CookieTest, Mac1IsKeyedByTheReceiversPublicKey) {
  EXPECT_EQ(sendAt(start, source), MacCheck::validMac1);
  auto stranger = *StaticIdentity::fromPrivateKey(test::fixedKey(0x44));
  CookieGenerator wrongReceiver(stranger.publicKey);
  // Overwrites the macs in the shared message with ones keyed for the stranger, which the
  // responder's checker must refuse.
  ASSERT_TRUE(wrongReceiver.addMacs(message.asBytes(), start));
  EXPECT_EQ(checker.check(message.asBytes(), source, start), MacCheck::invalidMac1);
  EXPECT_EQ(checker.check(std::span(message.asBytes()).first(100), source, start), MacCheck::invalidMac1)
      << "not a handshake message";
}

TEST_F(CookieTest, UnderLoadACookieReplyLetsTheNextMessageThroughWithMac2) {
  ASSERT_EQ(sendAt(start, source), MacCheck::validMac1);  // under load: not enough
  getCookie(start);
  EXPECT_EQ(sendAt(start + 1s, source), MacCheck::validMac2);
  // The bytes are the ones just accepted. Only the port differs, which does not affect mac1, so
  // the verdict drops to validMac1 and not to invalidMac1.
  EXPECT_EQ(checker.check(message.asBytes(), otherPort, start + 1s), MacCheck::validMac1)
      << "a cookie is bound to the source address and port";
}

TEST_F(CookieTest, TheInitiatorUsesACookieFor115Seconds) {
  sendAt(start, source);
  getCookie(start);
  // Probes both sides of the limit: one millisecond before it the cookie is still used, and
  // exactly at it no longer.
  EXPECT_EQ(sendAt(start + COOKIE_REFRESH_TIME - COOKIE_SECRET_LATENCY - 1ms, source), MacCheck::validMac2);
  sendAt(start + COOKIE_REFRESH_TIME - COOKIE_SECRET_LATENCY, source);
  EXPECT_TRUE(std::all_of(message.mac2.begin(), message.mac2.end(), [](uint8_t b) { return b == 0; }))
      << "a stale cookie must leave mac2 zero";
}

// The last check reuses bytes signed at start + 1 s and moves only the responder's clock. mac1
// does not depend on the rotating secret, so the message still earns validMac1.
TEST_F(CookieTest, TheRespondersSecretRotatesEvery120Seconds) {
  sendAt(start, source);
  getCookie(start);
  ASSERT_EQ(sendAt(start + 1s, source), MacCheck::validMac2);
  // The same message, mac2 from the old cookie, checked after the rotation.
  EXPECT_EQ(checker.check(message.asBytes(), source, start + COOKIE_REFRESH_TIME), MacCheck::validMac1);
}

// The genuine reply is consumed last. Accepting it uses up the waiting message, so doing that
// earlier would make the altered replies fail for the wrong reason. Its success also shows that
// refused replies leave the generator's state intact.
TEST_F(CookieTest, RefusesForeignTamperedAndReplayedCookieReplies) {
  sendAt(start, source);
  auto reply = checker.createReply(message.asBytes(), source, start);
  ASSERT_TRUE(reply.ok());

  CookieGenerator neverSent(responder.publicKey);
  EXPECT_TRUE(neverSent.consumeReply(*reply, start)) << "no message of ours was waiting";
  // In WireGuard's layout the first 8 bytes hold the message type and the receiver index, outside
  // the encrypted cookie, so the loop starts after them.
  for (std::size_t offset = 8; offset < MESSAGE_COOKIE_REPLY_SIZE; ++offset) {  // nonce and cookie
    MessageCookieReply altered = *reply;
    altered.asBytes()[offset] ^= 0x10;
    EXPECT_TRUE(generator.consumeReply(altered, start)) << "byte " << offset;
  }
  auto otherResponder = *StaticIdentity::fromPrivateKey(test::fixedKey(0x45));
  CookieChecker impostor(otherResponder.publicKey);
  auto forged = impostor.createReply(message.asBytes(), source, start);
  ASSERT_TRUE(forged.ok());
  EXPECT_TRUE(generator.consumeReply(*forged, start)) << "sealed under another responder's key";

  // An Error tests true when something failed, so EXPECT_FALSE here means the reply was accepted.
  EXPECT_FALSE(generator.consumeReply(*reply, start));
  EXPECT_TRUE(generator.consumeReply(*reply, start)) << "the same reply twice";
}

TEST_F(CookieTest, AReplyAnswersOnlyTheMessageWhoseMac1ItCarries) {
  sendAt(start, source);
  auto reply = checker.createReply(message.asBytes(), source, start);
  ASSERT_TRUE(reply.ok());
  // The sender index stays the same, so only the changed mac1 can make the old reply unacceptable.
  // WireGuard authenticates the cookie together with that mac1.
  message.ephemeral.fill(0x6b);  // a later message with another mac1
  sendAt(start, source);
  EXPECT_TRUE(generator.consumeReply(*reply, start));
}

TEST_F(CookieTest, CreateReplyRefusesWhatIsNotAHandshakeMessage) {
  // The first byte is set to the cookie reply type and the rest are zero, so a cookie reply can
  // never be answered with another.
  std::array<uint8_t, 64> notHandshake{MESSAGE_COOKIE_REPLY};
  EXPECT_FALSE(checker.createReply(notHandshake, source, start).ok());
}

}  // namespace
}  // namespace wg
