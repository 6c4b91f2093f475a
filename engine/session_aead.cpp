#include "engine/session_aead.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace wg {

// One thread's context. `lent` is set while its thread seals or opens with
// it, or while forgetSessionKeys() makes it forget; whoever sets it owns
// the context until it clears it.
struct SessionAeadSlot {
  std::atomic<bool> lent{false};
  AeadContext aead;

  void take() {
    // Held by the other side only for one forget() or one packet's crypto.
    while (lent.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  }
  void giveBack() { lent.store(false, std::memory_order_release); }
};

namespace {

// Every thread's slot, so that a wipe reaches threads that are idle.
struct Registry {
  std::mutex mu;
  std::vector<SessionAeadSlot*> slots;  // guarded by mu
};

// Never destroyed: threads may end after static objects are gone.
Registry& registry() {
  static Registry* registry = new Registry;
  return *registry;
}

// A thread's slot, in the registry from the thread's first seal or open to
// its end.
struct ThreadSlot {
  SessionAeadSlot slot;
  ThreadSlot() {
    std::lock_guard lock(registry().mu);
    registry().slots.push_back(&slot);
  }
  ~ThreadSlot() {
    std::lock_guard lock(registry().mu);
    std::erase(registry().slots, &slot);
  }
};

SessionAeadSlot& threadSlot() {
  thread_local ThreadSlot threadSlot;
  return threadSlot.slot;
}

}  // namespace

SessionAead::SessionAead() : slot_(threadSlot()) { slot_.take(); }

SessionAead::~SessionAead() { slot_.giveBack(); }

AeadContext& SessionAead::context() { return slot_.aead; }

void forgetSessionKeys() {
  std::lock_guard lock(registry().mu);
  for (SessionAeadSlot* slot : registry().slots) {
    slot->take();
    slot->aead.forget();
    slot->giveBack();
  }
}

}  // namespace wg
