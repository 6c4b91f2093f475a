/*
 * Keeps a peer's timers as optional deadlines, where an empty one is disarmed. Event methods only
 * set or clear deadlines; due() consumes the expired ones and returns the actions for the caller
 * to carry out. nextDeadline() gives the time by which due() should next be called.
 */
#include "engine/timers.hpp"

#include <random>

#include "engine/constants.hpp"

namespace wg {
namespace {

// Disarms the deadline as it reports it, so one arming fires once.
bool expired(std::optional<TimePoint>& deadline, TimePoint now) {
  if (!deadline || *deadline > now) return false;
  deadline.reset();
  return true;
}

}  // namespace

Clock::duration PeerTimers::jitter() {
  thread_local std::minstd_rand random{std::random_device{}()};
  // The added 1 makes the maximum itself a possible result.
  return std::chrono::milliseconds(random() % (REKEY_TIMEOUT_JITTER_MAX.count() + 1));
}

void PeerTimers::dataSent(TimePoint now) {
  // An armed deadline is left alone, so steady sending cannot keep postponing the handshake.
  if (!newHandshake_) newHandshake_ = now + KEEPALIVE_TIMEOUT + REKEY_TIMEOUT + jitter();
}

void PeerTimers::dataReceived(TimePoint now) {
  if (!keepalive_) {
    keepalive_ = now + KEEPALIVE_TIMEOUT;
  } else {
    anotherKeepalive_ = true;
  }
}

void PeerTimers::authenticatedPacketSent() { keepalive_.reset(); }

void PeerTimers::authenticatedPacketReceived() { newHandshake_.reset(); }

void PeerTimers::packetTraversal(TimePoint now) {
  if (persistentSeconds_ > 0) persistent_ = now + std::chrono::seconds(persistentSeconds_);
}

void PeerTimers::handshakeInitiated(TimePoint now, bool retry) {
  if (!retry) handshakeAttempts_ = 0;
  retransmit_ = now + REKEY_TIMEOUT + jitter();
}

void PeerTimers::handshakeComplete() {
  retransmit_.reset();
  handshakeAttempts_ = 0;
}

// Each new session pushes the wipe back, counting from the latest one.
void PeerTimers::sessionDerived(TimePoint now) { zeroKeys_ = now + 3 * REJECT_AFTER_TIME; }

void PeerTimers::setPersistentKeepalive(unsigned seconds, TimePoint now) {
  persistentSeconds_ = seconds;
  if (seconds == 0) {
    persistent_.reset();
  } else {
    persistent_ = now;  // a keepalive at once opens the path from behind NAT
  }
}

// The persistent interval is kept, so a later packetTraversal() would arm that timer again.
void PeerTimers::stop() {
  retransmit_.reset();
  keepalive_.reset();
  newHandshake_.reset();
  zeroKeys_.reset();
  persistent_.reset();
  handshakeAttempts_ = 0;
  anotherKeepalive_ = false;
}

TimerActions PeerTimers::due(TimePoint now) {
  TimerActions actions;
  if (expired(retransmit_, now)) {
    // Tested before counting: with a limit of 18, counts 0 to 18 each allow a retry and 19 gives
    // up.
    if (handshakeAttempts_ > MAX_TIMER_HANDSHAKES) {
      actions.giveUp = true;
      handshakeAttempts_ = 0;
      keepalive_.reset();
      newHandshake_.reset();
      // A wipe already scheduled keeps its earlier time.
      if (!zeroKeys_) zeroKeys_ = now + 3 * REJECT_AFTER_TIME;
    } else {
      // The retransmit timer is now disarmed; handshakeInitiated() must follow with retry true to
      // arm it again without clearing this count.
      ++handshakeAttempts_;
      actions.retransmitHandshake = true;
    }
  }
  if (expired(keepalive_, now)) {
    actions.sendKeepalive = true;
    if (anotherKeepalive_) {
      anotherKeepalive_ = false;
      keepalive_ = now + KEEPALIVE_TIMEOUT;
    }
  }
  if (expired(newHandshake_, now)) actions.newHandshake = true;
  if (expired(zeroKeys_, now)) actions.zeroKeys = true;
  if (expired(persistent_, now)) actions.sendKeepalive = true;
  return actions;
}

std::optional<TimePoint> PeerTimers::nextDeadline() const {
  std::optional<TimePoint> next;
  for (const auto& deadline : {retransmit_, keepalive_, newHandshake_, zeroKeys_, persistent_}) {
    if (deadline && (!next || *deadline < *next)) next = deadline;
  }
  return next;
}

}  // namespace wg
