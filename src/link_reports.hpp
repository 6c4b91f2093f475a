// The link changes the engine reported for one tunnel that the daemon has not
// acted on yet. The engine reports from its own thread, which must not wait
// for the daemon lock; the daemon acts from its lane of changes, which does.
// Reports are folded as they come, so that however many arrive before that
// thread gets the lock, one pass sees them all, in effect in order: whether
// the link went down at some point, and whether the last report says up.
#pragma once

#include <mutex>
#include <utility>

class LinkReports {
 public:
  struct Folded {
    bool wentDown = false;  // some report said down
    bool up = true;         // what the last report said
  };

  // Notes one report. True when no pass is pending: the caller starts one.
  bool note(bool up) {
    std::lock_guard<std::mutex> hold(mu_);
    folded_.wentDown |= !up;
    folded_.up = up;
    return !std::exchange(passPending_, true);
  }

  // What was noted since the last take; begins a pass.
  Folded take() {
    std::lock_guard<std::mutex> hold(mu_);
    passPending_ = false;
    Folded taken = folded_;
    folded_.wentDown = false;
    return taken;
  }

 private:
  std::mutex mu_;
  Folded folded_;
  bool passPending_ = false;
};
