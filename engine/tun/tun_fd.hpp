// A TUN interface behind one file descriptor, shared by the Linux and macOS
// implementations. macOS frames every packet with a 4-byte protocol-family
// header; Linux with a 4-byte packet-information header (the portable path,
// framed as a Mac's), with none (IFF_NO_PI), or with a virtio-net header when
// the kernel hands over and takes super-packets (offloads), which are cut
// into and joined from packets of the tunnel's MTU here.
#pragma once

#include <shared_mutex>
#include <vector>

#include "engine/tun/tso_split.hpp"
#include "engine/tun/tun.hpp"
#include "engine/base/wakeup.hpp"

namespace wg {

// familyHeader: the protocol family (AF_INET, AF_INET6) in network byte
// order, as utun has it. packetInfo: Linux's struct tun_pi, two bytes of
// flags and the EtherType. Both are read and written as the first part of a
// two-part readv/writev.
enum class TunFraming { none, familyHeader, packetInfo, virtioNet };

class FdTun final : public Tun {
 public:
  // Takes ownership of `fd`.
  static Result<std::unique_ptr<Tun>> adopt(int fd, std::string name, int mtu, TunFraming framing);
  ~FdTun() override;

  const std::string& name() const override { return name_; }
  Result<std::size_t> read(std::span<PacketRef> packets) override;
  Error write(std::span<const PacketRef> packets) override;
  void close() override;

 private:
  FdTun(int fd, std::string name, int mtu, TunFraming framing)
      : Tun(mtu), fd_(fd), name_(std::move(name)), framing_(framing) {}
  // One packet, non-blocking: its size, 0 when none is waiting, -1 on failure.
  long readOne(PacketRef& packet);
  // The same for a virtio-net framed interface: the next segment of the
  // super-packet being cut, or of the next one read.
  long readSegment(PacketRef& packet);
  Error writeJoined(std::span<const PacketRef> packets);

  // Readers and writers hold it shared around each system call; close() takes
  // it exclusively, so the descriptor is never used after it is closed.
  std::shared_mutex gate_;
  int fd_;
  std::string name_;
  TunFraming framing_;
  Wakeup wakeup_;
  // The reader's: the last super-packet read, with its header, while it is cut.
  std::vector<std::uint8_t> superPacket_;
  SegmentSplitter splitter_;
};

}  // namespace wg
