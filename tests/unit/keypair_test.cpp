// Transport messages under one keypair, padding, and the three key slots.
#include "engine/keypair.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "tests/unit/engine_test_support.hpp"

namespace wg {
namespace {

// Both directions share one key and both index arguments are the same, so a keypair can open what
// it sealed itself. Creation time is fixed at 100 s, which the age checks count from.
std::shared_ptr<Keypair> makeKeypair(bool initiator, uint32_t localIndex, uint8_t keyByte = 1) {
  return std::make_shared<Keypair>(test::fixedKey(keyByte), test::fixedKey(keyByte), localIndex, localIndex,
                                   initiator, TimePoint(100s));
}

// The size rounds up to a multiple of 16 and is then capped at the MTU: 17 becomes 32, while 1409
// would become 1424 and is cut back to 1420.
TEST(Keypair, PaddingRoundsUpToSixteenButNeverBeyondTheMtu) {
  struct Case {
    std::size_t packet, mtu, padded;
  } cases[] = {
      {0, 1420, 0},  {1, 1420, 16},  {16, 1420, 16},  {17, 1420, 32},     {1409, 1420, 1420},
      {1419, 1420, 1420}, {1420, 1420, 1420}, {100, 110, 110}, {100, 104, 104},
      {1500, 1420, 1500},  // larger than the MTU: sent as it is, never cut
  };
  for (const auto& c : cases) EXPECT_EQ(paddedSize(c.packet, c.mtu), c.padded) << c.packet << " under " << c.mtu;
}

TEST(Keypair, SealsInPlaceAndOpensWithTheMatchingKeypair) {
  auto sender = makeKeypair(true, 7);
  AeadContext aead;
  const std::string packet = "an IP packet of 27 bytes...";
  // The 0xee filling makes the padding check below meaningful: the zeros found there must have
  // been written by sealing.
  std::vector<uint8_t> buffer(MESSAGE_TRANSPORT_OVERHEAD + 32, 0xee);
  // Sealing works in place, so the packet has to lie right behind the space for the header
  // beforehand. Its 27 bytes are padded to 32.
  std::copy(packet.begin(), packet.end(), buffer.begin() + MESSAGE_TRANSPORT_HEADER_SIZE);
  uint64_t counter = *sender->nextSendCounter();
  auto size = sealTransport(aead, *sender, counter, buffer, packet.size(), 1420);
  ASSERT_EQ(size, MESSAGE_TRANSPORT_OVERHEAD + 32);
  auto header = TransportHeader::parse(buffer);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->receiver, 7u);
  EXPECT_EQ(header->counter, 0u);

  auto opened = openTransport(aead, *sender, buffer);
  // The result is the padded length, 32 and not 27; the padding stays in the buffer behind the
  // packet.
  ASSERT_EQ(opened, 32u);
  EXPECT_EQ(std::string(buffer.begin() + 16, buffer.begin() + 16 + packet.size()), packet);
  EXPECT_TRUE(std::all_of(buffer.begin() + 16 + packet.size(), buffer.begin() + 48, [](uint8_t b) { return b == 0; }))
      << "padding must be zeros";
}

TEST(Keypair, RefusesAlteredMisaddressedAndExhaustedMessages) {
  auto keypair = makeKeypair(true, 7);
  AeadContext aead;
  std::vector<uint8_t> sealed(MESSAGE_TRANSPORT_OVERHEAD + 16);
  ASSERT_TRUE(sealTransport(aead, *keypair, 5, sealed, 16, 1420));
  for (std::size_t offset = 0; offset < sealed.size(); ++offset) {
    // Each round alters a fresh copy, since opening decrypts in place and could spoil the bytes
    // for the next round. The loop covers header, ciphertext and tag alike.
    auto altered = sealed;
    altered[offset] ^= 0x02;
    EXPECT_FALSE(openTransport(aead, *keypair, altered)) << "byte " << offset;
  }
  EXPECT_FALSE(openTransport(aead, *makeKeypair(true, 7, 2), sealed)) << "another key";
  EXPECT_FALSE(openTransport(aead, *keypair, std::span(sealed).first(MESSAGE_KEEPALIVE_SIZE - 1))) << "too short";

  std::vector<uint8_t> last(MESSAGE_KEEPALIVE_SIZE);
  ASSERT_TRUE(sealTransport(aead, *keypair, REJECT_AFTER_MESSAGES - 1, last, 0, 1420));
  // Success with an empty payload is an optional holding 0, which differs from the empty optional
  // of a refusal.
  EXPECT_EQ(openTransport(aead, *keypair, last), 0u) << "the last usable counter, as a keepalive";
  // Sealing does not enforce the counter limit itself; the refusal comes from opening. Senders get
  // their limit from nextSendCounter().
  ASSERT_TRUE(sealTransport(aead, *keypair, REJECT_AFTER_MESSAGES, last, 0, 1420));
  EXPECT_FALSE(openTransport(aead, *keypair, last)) << "a counter at REJECT_AFTER_MESSAGES";

  // One byte of packet is padded to 16, so this buffer is exactly one byte short.
  std::vector<uint8_t> small(MESSAGE_TRANSPORT_OVERHEAD + 15);
  EXPECT_FALSE(sealTransport(aead, *keypair, 6, small, 1, 1420)) << "no room for the padding";
}

TEST(Keypair, CountersAreTakenInOrderAndAgeIsMeasuredFromCreation) {
  auto keypair = makeKeypair(true, 1);
  EXPECT_EQ(keypair->nextSendCounter(), 0u);
  EXPECT_EQ(keypair->nextSendCounter(), 1u);
  EXPECT_EQ(keypair->sendCounter(), 2u);
  // The limit is inclusive: a keypair is good until 1 ms before REJECT_AFTER_TIME and expired at
  // that very moment.
  EXPECT_FALSE(keypair->expired(TimePoint(100s) + REJECT_AFTER_TIME - 1ms));
  EXPECT_TRUE(keypair->expired(TimePoint(100s) + REJECT_AFTER_TIME));
}

TEST(Keypair, AnExhaustedKeypairStaysExhaustedHoweverOftenItIsAsked) {
  auto keypair = makeKeypair(true, 1);
  keypair->advanceSendCounter(REJECT_AFTER_MESSAGES - 1);
  // Advancing to a lower value is ignored; going back would hand out counters again, and a
  // repeated nonce under one key breaks the encryption.
  keypair->advanceSendCounter(5);  // never back
  EXPECT_EQ(keypair->nextSendCounter(), REJECT_AFTER_MESSAGES - 1);
  // Refused calls must leave the counter at the limit, however many there are, so that it cannot
  // drift on.
  for (int i = 0; i < 20000; ++i) ASSERT_FALSE(keypair->nextSendCounter().has_value()) << i;
  EXPECT_EQ(keypair->sendCounter(), REJECT_AFTER_MESSAGES);
}

TEST(KeypairSlots, ExpiringStopsSendingButNotReceiving) {
  KeypairSlots slots;
  auto previous = makeKeypair(true, 1);
  auto current = makeKeypair(true, 2);
  auto next = makeKeypair(false, 3);
  slots.install(previous);
  slots.install(current);
  slots.install(next);
  // Current and next have their send counters used up but keep their slots, so the later confirm()
  // can still promote next.
  slots.expireForSending();
  EXPECT_FALSE(current->nextSendCounter().has_value());
  EXPECT_FALSE(next->nextSendCounter().has_value());
  EXPECT_EQ(previous->sendCounter(), 0u);
  // All three still name their slots, so what arrives under them is opened.
  EXPECT_EQ(slots.current(), current);
  EXPECT_EQ(slots.next(), next);
  EXPECT_TRUE(slots.confirm(*next).promoted);
}

TEST(Keypair, ConcurrentSendersNeverShareACounter) {
  auto keypair = makeKeypair(true, 1);
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::vector<uint64_t>> taken(kThreads);
  std::vector<std::thread> threads;
  // Each thread appends to its own vector, and the outer vector has its full size before they
  // start, so the counter is the only thing they contend for.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) taken[t].push_back(*keypair->nextSendCounter());
    });
  for (auto& thread : threads) thread.join();
  std::set<uint64_t> all;
  for (const auto& counters : taken) all.insert(counters.begin(), counters.end());
  // The set merges duplicates. 80000 distinct values with 79999 as the largest can only be 0 to
  // 79999, so nothing was repeated or skipped.
  EXPECT_EQ(all.size(), std::size_t(kThreads * kEach));
  EXPECT_EQ(*all.rbegin(), uint64_t(kThreads * kEach - 1));
}

TEST(KeypairSlots, TheRespondersNextBecomesCurrentWithTheFirstDataUnderIt) {
  KeypairSlots slots;
  auto first = makeKeypair(true, 1);
  EXPECT_TRUE(slots.install(first).empty());
  EXPECT_EQ(slots.current(), first);

  auto second = makeKeypair(false, 2);
  EXPECT_TRUE(slots.install(second).empty());
  EXPECT_EQ(slots.current(), first) << "a responder may not send under an unconfirmed keypair";
  EXPECT_EQ(slots.next(), second);

  EXPECT_FALSE(slots.confirm(*first).promoted) << "data under the current keypair confirms nothing";
  // Confirming moves next to current and the old current to previous. Nothing is dropped, as
  // previous was empty.
  auto confirmation = slots.confirm(*second);
  EXPECT_TRUE(confirmation.promoted);
  EXPECT_EQ(confirmation.dropped, nullptr);
  EXPECT_EQ(slots.current(), second);
  EXPECT_EQ(slots.previous(), first);
  EXPECT_EQ(slots.next(), nullptr);
  EXPECT_FALSE(slots.confirm(*second).promoted) << "confirmed twice";

  auto third = makeKeypair(false, 3);
  auto dropped = slots.install(third);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0], first) << "a responder's new keypair drops the previous one";
  // Installing `third` had already emptied the previous slot, so `second` moves there without
  // pushing anything out.
  EXPECT_EQ(slots.confirm(*third).dropped, nullptr);
  EXPECT_EQ(slots.previous(), second);
}

TEST(KeypairSlots, AnInitiatorsKeypairIsCurrentAtOnce) {
  KeypairSlots slots;
  auto first = makeKeypair(true, 1);
  auto second = makeKeypair(true, 2);
  slots.install(first);
  EXPECT_TRUE(slots.install(second).empty());
  EXPECT_EQ(slots.current(), second);
  EXPECT_EQ(slots.previous(), first);

  auto waiting = makeKeypair(false, 3);
  // The slots held `second` as current and `first` as previous; a waiting responder keypair pushes
  // out the previous one at once.
  auto dropped = slots.install(waiting);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0], first);

  // Both sides initiated: ours completes while the responder's waits in next.
  auto fourth = makeKeypair(true, 4);
  // With a keypair waiting in next, that one moves to previous, and the old current, `second`, is
  // dropped instead of being kept.
  dropped = slots.install(fourth);
  EXPECT_EQ(slots.current(), fourth);
  EXPECT_EQ(slots.previous(), waiting) << "the peer may still send under the keypair it initiated";
  EXPECT_EQ(slots.next(), nullptr);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0], second);

  // Two keypairs are handed back, `fourth` and `waiting`, since next was already empty.
  EXPECT_EQ(slots.clear().size(), 2u);
  EXPECT_EQ(slots.current(), nullptr);
  EXPECT_EQ(slots.previous(), nullptr);
}

}  // namespace
}  // namespace wg
