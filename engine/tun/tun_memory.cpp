/*
 * Passes packets between a test and the engine through two bounded queues, both guarded by mu_.
 * One condition variable, changed_, serves readers, takeWritten() and waitDrained(), so each waits
 * on its own predicate and notifications go to all of them. close() makes later reads, writes and
 * injections fail, but packets already written can still be taken.
 */
#include "engine/tun/tun_memory.hpp"

#include <algorithm>
#include <cstring>

namespace wg {

MemoryTun::MemoryTun(std::string name, int mtu, std::size_t capacity)
    : Tun(mtu), name_(std::move(name)), capacity_(capacity) {}

Result<std::size_t> MemoryTun::read(std::span<PacketRef> packets) {
  std::unique_lock lock(mu_);
  ++readersWaiting_;
  // The raised readersWaiting_ may be what waitDrained() is waiting for, so it is announced before
  // this thread sleeps.
  changed_.notify_all();
  changed_.wait(lock, [&] { return closed_ || failures_ > 0 || !toEngine_.empty(); });
  --readersWaiting_;
  // Closing wins over pending failures and over packets still queued, which are then not
  // delivered.
  if (closed_) return Error("tun: closed");
  if (failures_ > 0) {
    --failures_;
    return Error::fromErrno("tun: read: " + std::string(std::strerror(failureCode_)), failureCode_);
  }
  std::size_t count = 0;
  while (count < packets.size() && !toEngine_.empty()) {
    const Bytes& next = toEngine_.front();
    PacketRef& packet = packets[count];
    // A packet too large for its buffer is dropped without using a slot. With capacities of 1420,
    // queued packets of 1500 and 60 bytes give a count of 1, the 60-byte one in packets[0]; if
    // none fits, the result is 0.
    if (next.size() <= packet.capacity) {
      std::memcpy(packet.data, next.data(), next.size());
      packet.size = next.size();
      ++count;
    }
    toEngine_.pop_front();
  }
  return count;
}

Error MemoryTun::write(std::span<const PacketRef> packets) {
  std::lock_guard lock(mu_);
  if (closed_) return Error("tun: closed");
  if (writeFailures_ > 0) {
    --writeFailures_;
    changed_.notify_all();
    return Error::fromErrno("tun: write: " + std::string(std::strerror(writeFailureCode_)), writeFailureCode_);
  }
  for (const PacketRef& packet : packets) {
    // A full queue drops the rest of the batch, yet the write still succeeds.
    if (fromEngine_.size() >= capacity_) break;
    fromEngine_.emplace_back(packet.data, packet.data + packet.size);
  }
  changed_.notify_all();
  return Error();
}

void MemoryTun::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

bool MemoryTun::inject(Bytes packet) {
  std::vector<Bytes> one;
  one.push_back(std::move(packet));
  return inject(std::move(one));
}

bool MemoryTun::inject(std::vector<Bytes> packets) {
  std::lock_guard lock(mu_);
  // A burst goes in whole or not at all: with a capacity of 4096 and 4090 waiting, 7 packets are
  // refused together.
  if (closed_ || toEngine_.size() + packets.size() > capacity_) return false;
  for (Bytes& packet : packets) toEngine_.push_back(std::move(packet));
  changed_.notify_all();
  return true;
}

std::optional<MemoryTun::Bytes> MemoryTun::takeWritten(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, timeout, [&] { return !fromEngine_.empty(); })) return std::nullopt;
  Bytes packet = std::move(fromEngine_.front());
  fromEngine_.pop_front();
  return packet;
}

bool MemoryTun::waitDrained(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return toEngine_.empty() && readersWaiting_ > 0; });
}

void MemoryTun::failReads(int code, int times) {
  std::lock_guard lock(mu_);
  failureCode_ = code;
  failures_ = times;
  changed_.notify_all();
}

void MemoryTun::failWrites(int code, int times) {
  std::lock_guard lock(mu_);
  writeFailureCode_ = code;
  writeFailures_ = times;
}

int MemoryTun::writeFailuresLeft() {
  std::lock_guard lock(mu_);
  return writeFailures_;
}

}  // namespace wg
