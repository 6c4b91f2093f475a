/*
 * Keeps members in an unordered array, each storing its own index, so leaving takes constant time
 * while eviction scans for the oldest wait.
 */
#include "http/connection_table.hpp"

#include <utility>

namespace http {

bool ConnectionTable::makeRoom() {
  if (members_.size() < capacity_) return true;
  Member* longest = nullptr;
  for (Member* m : members_) {
    if (m->waitingSince_ && (longest == nullptr || *m->waitingSince_ < *longest->waitingSince_)) longest = m;
  }
  if (longest == nullptr) return false;
  leave(*longest);
  longest->evict();
  return true;
}

void ConnectionTable::join(Member& member) {
  member.waitingSince_ = Clock::now();
  member.slot_ = members_.size();
  members_.push_back(&member);
}

void ConnectionTable::awaitClient(Member& member) {
  if (member.waitingSince_) return;
  member.waitingSince_ = Clock::now();
  roomMayBeFree();
}

void ConnectionTable::beginWork(Member& member) { member.waitingSince_.reset(); }

void ConnectionTable::leave(Member& member) {
  size_t slot = member.slot_;
  // A slot goes stale once its member is removed; comparing the pointer makes a repeated leave, as
  // when evict() closes the connection, do nothing.
  if (slot >= members_.size() || members_[slot] != &member) return;
  members_[slot] = members_.back();
  members_[slot]->slot_ = slot;
  members_.pop_back();
  roomMayBeFree();
}

void ConnectionTable::roomMayBeFree() {
  // Emptied before the call, so the callback can register a successor without losing it.
  if (onRoom_) std::exchange(onRoom_, nullptr)();
}

}  // namespace http
