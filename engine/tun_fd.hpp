// A TUN interface behind one file descriptor, shared by the Linux and macOS
// implementations. macOS frames every packet with a 4-byte protocol-family
// header; Linux (IFF_NO_PI) with none.
#pragma once

#include <shared_mutex>

#include "engine/tun.hpp"
#include "engine/wakeup.hpp"

namespace wg {

class FdTun final : public Tun {
 public:
  // Takes ownership of `fd`. `familyHeader` is true for the 4-byte header.
  static Result<std::unique_ptr<Tun>> adopt(int fd, std::string name, int mtu, bool familyHeader);
  ~FdTun() override;

  const std::string& name() const override { return name_; }
  Result<std::size_t> read(std::span<PacketRef> packets) override;
  Error write(std::span<const PacketRef> packets) override;
  void close() override;

 private:
  FdTun(int fd, std::string name, int mtu, bool familyHeader)
      : Tun(mtu), fd_(fd), name_(std::move(name)), familyHeader_(familyHeader) {}
  // One packet, non-blocking: its size, 0 when none is waiting, -1 on failure.
  long readOne(PacketRef& packet);

  // Readers and writers hold it shared around each system call; close() takes
  // it exclusively, so the descriptor is never used after it is closed.
  std::shared_mutex gate_;
  int fd_;
  std::string name_;
  bool familyHeader_;
  Wakeup wakeup_;
};

}  // namespace wg
