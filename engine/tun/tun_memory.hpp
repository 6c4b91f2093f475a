// An in-memory TUN interface for tests and benchmarks: the test plays the
// operating system, injecting packets the engine reads and taking the packets
// the engine writes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/tun/tun.hpp"

namespace wg {

class MemoryTun final : public Tun {
 public:
  using Bytes = std::vector<std::uint8_t>;
  // At most `capacity` packets wait in each direction; more are dropped, as a
  // full interface queue would.
  explicit MemoryTun(std::string name = "mem0", int mtu = 1420, std::size_t capacity = 4096);

  const std::string& name() const override { return name_; }
  Result<std::size_t> read(std::span<PacketRef> packets) override;
  Error write(std::span<const PacketRef> packets) override;
  void close() override;

  // The system sends `packet` into the tunnel; false when the queue is full or closed.
  bool inject(Bytes packet);
  // The same for a burst the system queued at once: the engine's next read
  // finds all of it waiting (as many as fit).
  bool inject(std::vector<Bytes> packets);
  // The next packet the engine wrote, waiting up to `timeout`.
  std::optional<Bytes> takeWritten(std::chrono::milliseconds timeout);
  // Whether, within `timeout`, the engine has taken every injected packet
  // and come back to read more: it is then done with the packets it took.
  bool waitDrained(std::chrono::milliseconds timeout);
  // The next `times` reads fail at once with errno value `code`, as a real
  // interface's would.
  void failReads(int code, int times);
  // The same for the next `times` writes: each drops all its packets.
  void failWrites(int code, int times);
  // How many of those failures have not happened yet.
  int writeFailuresLeft();

 private:
  std::string name_;
  std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Bytes> toEngine_;
  std::deque<Bytes> fromEngine_;
  bool closed_ = false;
  int readersWaiting_ = 0;  // engine threads in read() with nothing to take
  int failureCode_ = 0;
  int failures_ = 0;
  int writeFailureCode_ = 0;
  int writeFailures_ = 0;
};

}  // namespace wg
