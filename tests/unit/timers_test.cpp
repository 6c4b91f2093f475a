// The timer table of engine/timers.hpp, one behaviour at a time, on
// deadlines alone (no device, no threads).
#include "engine/timers.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using wg::PeerTimers;
using wg::TimePoint;

const TimePoint t0 = TimePoint(1h);
// Added to REKEY_TIMEOUT, this gives a moment at which a jittered deadline has passed whatever
// jitter was drawn, so the tests need no fixed random source.
constexpr auto maxJitter = wg::REKEY_TIMEOUT_JITTER_MAX + 1ms;

// Retransmits until `initiations` initiations have gone out in all; true
// when the timer then gives up instead of retransmitting once more.
bool givesUpAfter(PeerTimers& timers, TimePoint& t, int initiations) {
  // The caller has already sent the first initiation, so the loop sends one fewer: for 20 it
  // expects 19 retransmits and then the giving up. `t` is moved along for the caller, who can
  // measure later deadlines from the moment of giving up.
  for (int sent = 1; sent < initiations; ++sent) {
    t += wg::REKEY_TIMEOUT + maxJitter;
    wg::TimerActions actions = timers.due(t);
    if (!actions.retransmitHandshake || actions.giveUp) return false;
    timers.handshakeInitiated(t, true);
  }
  t += wg::REKEY_TIMEOUT + maxJitter;
  wg::TimerActions last = timers.due(t);
  return last.giveUp && !last.retransmitHandshake;
}

TEST(PeerTimers, RetransmitsWithJitterThenGivesUpAfterTheTwentiethInitiation) {
  PeerTimers timers;
  timers.handshakeInitiated(t0, false);
  // Jitter can only lengthen the wait, so nothing may be due before the plain timeout.
  EXPECT_FALSE(timers.due(t0 + wg::REKEY_TIMEOUT - 1ms).any());
  TimePoint t = t0;
  EXPECT_TRUE(givesUpAfter(timers, t, 20));
  // Giving up arms the zeroing of keys three reject times later.
  EXPECT_FALSE(timers.due(t + 3 * wg::REJECT_AFTER_TIME - 1ms).zeroKeys);
  EXPECT_TRUE(timers.due(t + 3 * wg::REJECT_AFTER_TIME).zeroKeys);
}

TEST(PeerTimers, AnInitiationThatIsNoRetryStartsTheCountAgain) {
  PeerTimers timers;
  timers.handshakeInitiated(t0, false);
  TimePoint t = t0;
  for (int retry = 0; retry < 10; ++retry) {
    t += wg::REKEY_TIMEOUT + maxJitter;
    ASSERT_TRUE(timers.due(t).retransmitHandshake);
    timers.handshakeInitiated(t, true);
  }
  // Eleven initiations have gone out by now. Passing false starts a new count with this one as its
  // first, so a full twenty must follow; if the count ran on, the timer would give up too soon.
  timers.handshakeInitiated(t, false);  // new data wants a handshake
  EXPECT_TRUE(givesUpAfter(timers, t, 20));
}

TEST(PeerTimers, CompletedHandshakeStopsRetransmitsAndResetsAttempts) {
  PeerTimers timers;
  timers.handshakeInitiated(t0, false);
  ASSERT_TRUE(timers.due(t0 + wg::REKEY_TIMEOUT + maxJitter).retransmitHandshake);
  timers.handshakeInitiated(t0 + 6s, true);
  timers.handshakeComplete();
  EXPECT_EQ(timers.handshakeAttempts(), 0);
  // The initiation at 6 s armed another retransmit, which would be due by now had the completed
  // handshake not cleared it.
  EXPECT_FALSE(timers.due(t0 + 1min).any());
}

TEST(PeerTimers, KeepaliveAfterReceivingWithoutSending) {
  PeerTimers timers;
  timers.dataReceived(t0);
  // A second arrival does not move the deadline that is already running. It is remembered instead,
  // and yields one more keepalive a full KEEPALIVE_TIMEOUT after the first; after that nothing is
  // owed.
  timers.dataReceived(t0 + 1s);  // while armed: one more keepalive later
  EXPECT_FALSE(timers.due(t0 + wg::KEEPALIVE_TIMEOUT - 1ms).sendKeepalive);
  const TimePoint first = t0 + wg::KEEPALIVE_TIMEOUT;
  EXPECT_TRUE(timers.due(first).sendKeepalive);
  EXPECT_TRUE(timers.due(first + wg::KEEPALIVE_TIMEOUT).sendKeepalive);
  EXPECT_FALSE(timers.due(first + 3 * wg::KEEPALIVE_TIMEOUT).sendKeepalive);

  timers.dataReceived(t0 + 1h);
  timers.authenticatedPacketSent();  // we sent something: no keepalive needed
  EXPECT_FALSE(timers.due(t0 + 2h).sendKeepalive);
}

TEST(PeerTimers, NewHandshakeWhenSentButNothingCameBack) {
  PeerTimers timers;
  constexpr auto quiet = wg::KEEPALIVE_TIMEOUT + wg::REKEY_TIMEOUT;
  // The first send arms it; the sends after it, one a second, do not push
  // it back: it fires its time after the first.
  for (auto at = 0s; at < quiet; at += 1s) {
    timers.dataSent(t0 + at);
    ASSERT_FALSE(timers.due(t0 + at).any()) << "at " << at.count() << " s";
  }
  EXPECT_FALSE(timers.due(t0 + quiet - 1ms).newHandshake);
  EXPECT_TRUE(timers.due(t0 + quiet + maxJitter).newHandshake);
  // Fired, it waits for the next send.
  EXPECT_FALSE(timers.nextDeadline().has_value());
  timers.dataSent(t0 + 20s);
  EXPECT_FALSE(timers.due(t0 + 20s + quiet - 1ms).newHandshake);
  EXPECT_TRUE(timers.due(t0 + 20s + quiet + maxJitter).newHandshake);

  timers.dataSent(t0 + 1h);
  timers.authenticatedPacketReceived();
  EXPECT_FALSE(timers.due(t0 + 2h).newHandshake);
}

TEST(PeerTimers, PersistentKeepaliveAtOnceThenAfterEachQuietInterval) {
  PeerTimers timers;
  timers.setPersistentKeepalive(25, t0);
  EXPECT_TRUE(timers.due(t0).sendKeepalive);
  // Traffic restarts the interval: 10 s plus 25 s puts the next keepalive at 35 s, so 34 s is
  // still too early.
  timers.packetTraversal(t0 + 10s);
  EXPECT_FALSE(timers.due(t0 + 34s).sendKeepalive);
  EXPECT_TRUE(timers.due(t0 + 35s).sendKeepalive);
  // An interval of zero turns the keepalive off, and the packet one second later must not arm it
  // again.
  timers.setPersistentKeepalive(0, t0 + 40s);
  timers.packetTraversal(t0 + 41s);
  EXPECT_FALSE(timers.due(t0 + 1h).any());
  EXPECT_FALSE(timers.nextDeadline().has_value());
}

TEST(PeerTimers, KeysAreZeroedThreeRejectTimesAfterTheLastSession) {
  PeerTimers timers;
  timers.sessionDerived(t0);
  // The later session moves the deadline, so the keys must outlive the moment counted from the
  // first one.
  timers.sessionDerived(t0 + 100s);
  EXPECT_FALSE(timers.due(t0 + 100s + 3 * wg::REJECT_AFTER_TIME - 1ms).zeroKeys);
  EXPECT_TRUE(timers.due(t0 + 100s + 3 * wg::REJECT_AFTER_TIME).zeroKeys);
  timers.sessionDerived(t0 + 1h);
  // sessionDerived has just armed the zeroing, so an empty nextDeadline shows that stop drops
  // armed timers too.
  timers.stop();
  EXPECT_FALSE(timers.nextDeadline().has_value());
}

}  // namespace
