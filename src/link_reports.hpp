// What the engine reported of one tunnel's interface and device that the
// daemon has not acted on yet. The engine reports from its own threads, which
// must not wait for the daemon lock; the daemon acts from its lane of changes,
// which does. Link reports are folded as they come, so that however many
// arrive before that thread gets the lock, one pass sees them all, in effect
// in order: whether the link went down at some point, whether the last report
// says up, and whether something of the interface's was deleted.
//
// The status report reads configured() without the daemon lock, so that it
// withdraws "up" from the moment a deletion or a stop is reported, not only
// once the lane gets to it.
#pragma once

#include <mutex>
#include <utility>

#include "adapters/wireguard.hpp"

class LinkReports {
 public:
  struct Folded {
    bool wentDown = false;  // some report said down
    bool up = true;         // what the last up or down report said
    bool lost = false;      // some report said an address or a route was deleted
  };

  // Notes one report. True when no pass is pending: the caller starts one.
  bool note(LinkChange change) {
    std::lock_guard<std::mutex> hold(mu_);
    if (change == LinkChange::lost) {
      folded_.lost = true;
      ++lossesNoted_;
    } else {
      folded_.wentDown |= change == LinkChange::wentDown;
      folded_.up = change == LinkChange::cameUp;
    }
    return !std::exchange(passPending_, true);
  }

  // What was noted since the last take; begins a pass.
  Folded take() {
    std::lock_guard<std::mutex> hold(mu_);
    passPending_ = false;
    lossesTaken_ = lossesNoted_;
    Folded taken = folded_;
    folded_.wentDown = false;
    folded_.lost = false;
    return taken;
  }

  // The pass put back whatever was deleted up to its take. A deletion
  // reported since stays missing until the pass that follows.
  void restored() {
    std::lock_guard<std::mutex> hold(mu_);
    lossesRestored_ = lossesTaken_;
  }

  // The device stopped on its own; for good.
  void noteStopped() {
    std::lock_guard<std::mutex> hold(mu_);
    stopped_ = true;
  }

  // Neither a deletion waits to be restored nor has the device stopped.
  bool configured() {
    std::lock_guard<std::mutex> hold(mu_);
    return lossesRestored_ == lossesNoted_ && !stopped_;
  }

 private:
  std::mutex mu_;
  Folded folded_;
  bool passPending_ = false;
  // Deletions reported, and how many of them the last take and the last
  // restoration covered.
  unsigned long lossesNoted_ = 0, lossesTaken_ = 0, lossesRestored_ = 0;
  bool stopped_ = false;
};
