// A peer's protocol timers. Each timer is a deadline on the engine's clock;
// events from the send and receive paths arm and cancel them, and due() says
// which have expired. Not synchronised: the peer's lock guards it.
//
//   timer               armed when                                 fires after                                  then
//   ------------------  -----------------------------------------  -------------------------------------------  -------------------------------------------
//   retransmit          an initiation is sent                       REKEY_TIMEOUT + jitter (0-333 ms)            send a new initiation; after
//                                                                                                                MAX_TIMER_HANDSHAKES + 1 retries (the 20th
//                                                                                                                initiation) give up: drop staged packets,
//                                                                                                                arm key zeroing
//   keepalive           data arrives (authenticated, even if then   KEEPALIVE_TIMEOUT                            send a keepalive (again if more data came)
//                       dropped) and none is armed
//                       (cancelled when we send anything)
//   new handshake       data is sent and none is armed              KEEPALIVE_TIMEOUT + REKEY_TIMEOUT + jitter   start a handshake: the peer went quiet
//                       (cancelled when anything authentic arrives)
//   zero keys           a session is derived                        3 * REJECT_AFTER_TIME                        wipe every keypair, the handshake state and
//                                                                                                                the staged packets
//   persistent          any authenticated packet passes, if set     the persistent-keepalive interval            send a keepalive
//
// Rekeying by age or message count is decided on the data paths, not here:
// sending starts a handshake when the key passed REKEY_AFTER_MESSAGES, or we
// initiated it and it is older than REKEY_AFTER_TIME; receiving does so when
// the current keypair, which we initiated, is older than REJECT_AFTER_TIME -
// KEEPALIVE_TIMEOUT - REKEY_TIMEOUT, once until the next handshake completes.
#pragma once

#include <optional>

#include "engine/constants.hpp"

namespace wg {

struct TimerActions {
  bool retransmitHandshake = false;  // send a new initiation (a retry)
  bool giveUp = false;               // stop trying: drop staged packets
  bool sendKeepalive = false;
  bool newHandshake = false;
  bool zeroKeys = false;
  bool any() const { return retransmitHandshake || giveUp || sendKeepalive || newHandshake || zeroKeys; }
};

class PeerTimers {
 public:
  void dataSent(TimePoint now);
  void dataReceived(TimePoint now);
  void authenticatedPacketSent();
  void authenticatedPacketReceived();
  // Any authenticated packet sent or received: restarts the persistent keepalive.
  void packetTraversal(TimePoint now);
  // A retry counts towards giving up; any other initiation starts the count
  // again.
  void handshakeInitiated(TimePoint now, bool retry);
  void handshakeComplete();
  void sessionDerived(TimePoint now);
  // 0 disables; a new non-zero interval takes effect at once.
  void setPersistentKeepalive(unsigned seconds, TimePoint now);
  // Disarms everything (device down or peer removed).
  void stop();

  // Expires every timer whose deadline is at or before `now` and says what
  // the peer must do.
  TimerActions due(TimePoint now);
  std::optional<TimePoint> nextDeadline() const;

  int handshakeAttempts() const { return handshakeAttempts_; }

 private:
  static Clock::duration jitter();

  std::optional<TimePoint> retransmit_;
  std::optional<TimePoint> keepalive_;
  std::optional<TimePoint> newHandshake_;
  std::optional<TimePoint> zeroKeys_;
  std::optional<TimePoint> persistent_;
  unsigned persistentSeconds_ = 0;
  int handshakeAttempts_ = 0;
  bool anotherKeepalive_ = false;  // data arrived while the keepalive was armed
};

}  // namespace wg
