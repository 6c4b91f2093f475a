/*
 * Moves batches of packets between a TUN descriptor and the caller's buffers. read() collects what
 * is waiting without blocking, under a shared hold of gate_, and sleeps outside it only when it
 * got nothing. With virtio-net framing, reads pass through readSegment(), which cuts
 * super-packets, and writes through writeJoined(), which sends what the coalescer planned. The
 * shared hold does not keep readers apart, so superPacket_ and splitter_ rely on there being one
 * reader at a time.
 */
#include "engine/tun_fd.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "engine/gro_coalesce.hpp"

namespace wg {
namespace {

// The largest packet an offloading interface hands over, after its header.
constexpr std::size_t maxSuperPacket = 65535;

bool transientWriteError(int error) {
  // EINVAL: the system refused one malformed packet; ENOBUFS (macOS): it had
  // no buffer for this one. Either way the rest may pass.
  return error == EAGAIN || error == EINVAL || error == ENOBUFS;
}

// The protocol family as the macOS header carries it (big-endian AF_*).
std::uint32_t familyHeaderFor(const PacketRef& packet) {
  // The top four bits of an IP packet's first byte are its version: 0x60 gives 6 and AF_INET6,
  // 0x45 gives 4 and AF_INET. An empty packet counts as AF_INET.
  const int family = packet.size > 0 && (packet.data[0] >> 4) == 6 ? AF_INET6 : AF_INET;
  const auto f = static_cast<std::uint32_t>(family);
  std::uint32_t be;
  auto* b = reinterpret_cast<std::uint8_t*>(&be);
  // Storing byte by byte gives the same layout on any host: AF_INET, which is 2, becomes 00 00 00
  // 02.
  b[0] = static_cast<std::uint8_t>(f >> 24);
  b[1] = static_cast<std::uint8_t>(f >> 16);
  b[2] = static_cast<std::uint8_t>(f >> 8);
  b[3] = static_cast<std::uint8_t>(f);
  return be;
}

}  // namespace

bool tunGone(int code) {
  switch (code) {
    case 0: case EBADF: case ENODEV: case ENXIO: case EPIPE:
#ifdef EBADFD
    case EBADFD:  // Linux: the interface was deleted under its descriptor
#endif
      return true;
    default:
      return false;
  }
}

// Kept apart from tunGone() because Linux reports EIO for an interface that is not up, and its
// descriptor can work again once it is.
bool tunDown(int code) { return code == EIO; }

Result<std::unique_ptr<Tun>> FdTun::adopt(int fd, std::string name, int mtu, TunFraming framing) {
  if (Error err = setNonBlockingCloexec(fd)) {
    ::close(fd);
    return Error::wrap("tun", err);
  }
  std::unique_ptr<FdTun> tun(new FdTun(fd, std::move(name), mtu, framing));
  if (framing == TunFraming::virtioNet) tun->superPacket_.resize(VirtioNetHeader::size + maxSuperPacket);
  // The object owns the descriptor by now, so a failure here closes it through the destructor; the
  // earlier failure had to close it by hand.
  if (Error err = tun->wakeup_.open()) return Error::wrap("tun", err);
  return std::unique_ptr<Tun>(std::move(tun));
}

FdTun::~FdTun() { close(); }

long FdTun::readOne(PacketRef& packet) {
  const bool familyHeader = framing_ == TunFraming::familyHeader;
  std::uint32_t header;
  iovec iov[2] = {{&header, sizeof header}, {packet.data, packet.capacity}};
  // Without a family header the call starts at the second part, so the packet lands directly in
  // the caller's buffer.
  iovec* first = familyHeader ? iov : iov + 1;
  ssize_t n = ::readv(fd_, first, familyHeader ? 2 : 1);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  // The count includes the header: 1424 bytes read are a packet of 1420. Anything shorter than the
  // header becomes 0, which read() takes as nothing waiting.
  if (familyHeader) n = n >= 4 ? n - 4 : 0;
  return static_cast<long>(n);
}

long FdTun::readSegment(PacketRef& packet) {
  for (;;) {
    // Cut by the MTU of the moment, which may have changed since the kernel
    // sized the super-packet's segments.
    if (splitter_.pending()) {
      // Segments left over when the caller's batch is full stay in the splitter, and the next
      // read() goes on from there.
      if (splitter_.next(packet, static_cast<std::size_t>(mtu()))) return static_cast<long>(packet.size);
      continue;  // the rest did not fit and is dropped
    }
    ssize_t n = ::read(fd_, superPacket_.data(), superPacket_.size());
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    if (static_cast<std::size_t>(n) <= VirtioNetHeader::size) continue;
    const VirtioNetHeader header = VirtioNetHeader::read(superPacket_.data());
    // superPacket_ is read into again only once pending() is false, so the bytes being cut stay in
    // place until then.
    splitter_.start(header, std::span(superPacket_).subspan(VirtioNetHeader::size, n - VirtioNetHeader::size));
  }
}

Result<std::size_t> FdTun::read(std::span<PacketRef> packets) {
  for (;;) {
    int fd;
    {
      std::shared_lock lock(gate_);
      if (fd_ < 0) return Error("tun: closed");
      std::size_t count = 0;
      while (count < packets.size()) {
        long n = framing_ == TunFraming::virtioNet ? readSegment(packets[count]) : readOne(packets[count]);
        if (n < 0) {
          // Packets already collected are delivered first; an error that persists is returned by
          // the next call.
          if (count > 0) break;
          return Error::fromErrno(std::string("tun: read: ") + std::strerror(errno), errno);
        }
        if (n == 0) break;
        packets[count++].size = static_cast<std::size_t>(n);
      }
      if (count > 0) return count;
      // Leaving this block releases gate_, so a reader waiting for packets does not hold up
      // close(). After waking, the loop checks fd_ again.
      fd = fd_;
    }
    if (!waitReadable(fd, wakeup_)) return Error("tun: closed");
  }
}

Error FdTun::write(std::span<const PacketRef> packets) {
  std::shared_lock lock(gate_);
  if (fd_ < 0) return Error("tun: closed");
  if (framing_ == TunFraming::virtioNet) return writeJoined(packets);
  const bool familyHeader = framing_ == TunFraming::familyHeader;
  for (const PacketRef& packet : packets) {
    std::uint32_t header = familyHeaderFor(packet);
    iovec iov[2] = {{&header, sizeof header}, {packet.data, packet.size}};
    iovec* first = familyHeader ? iov : iov + 1;
    // A transient error loses only this packet and the loop goes on; any other ends the batch with
    // the rest unsent.
    if (::writev(fd_, first, familyHeader ? 2 : 1) < 0 && !transientWriteError(errno)) {
      return Error::fromErrno(std::string("tun: write: ") + std::strerror(errno), errno);
    }
  }
  return Error();
}

Error FdTun::writeJoined(std::span<const PacketRef> packets) {
  // Writers on different threads plan with their own scratch.
  thread_local GroCoalescer coalescer;
  iovec iov[1 + GroCoalescer::maxSegments];
  for (const GroCoalescer::Write& write : coalescer.plan(packets)) {
    // iovec has no const form, hence the casts; writev only reads from these buffers.
    iov[0] = {const_cast<std::uint8_t*>(write.head.data()), write.head.size()};
    std::size_t count = 1;
    for (std::span<const std::uint8_t> piece : write.pieces) {
      iov[count++] = {const_cast<std::uint8_t*>(piece.data()), piece.size()};
    }
    if (::writev(fd_, iov, static_cast<int>(count)) < 0 && !transientWriteError(errno)) {
      return Error::fromErrno(std::string("tun: write: ") + std::strerror(errno), errno);
    }
  }
  return Error();
}

void FdTun::close() {
  // A reader asleep in waitReadable() holds no gate, so the lock below would not wait for it; the
  // signal is what wakes it. The lock then waits for system calls still in progress.
  wakeup_.signal();
  std::unique_lock lock(gate_);
  if (fd_ >= 0) ::close(fd_);
  // Later reads and writes see -1 and report closed, and a second close(), such as the
  // destructor's, skips the descriptor.
  fd_ = -1;
}

}  // namespace wg
