#include "engine/tun/tun_fd.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "engine/tun/gro_coalesce.hpp"

namespace wg {
namespace {

// The largest packet an offloading interface hands over, after its header.
constexpr std::size_t maxSuperPacket = 65535;

// Linux's packet information carries the EtherType after two bytes of flags.
constexpr std::uint16_t etherTypeIpv4 = 0x0800;
constexpr std::uint16_t etherTypeIpv6 = 0x86dd;

bool transientWriteError(int error) {
  // EINVAL: the system refused one malformed packet; ENOBUFS (macOS): it had
  // no buffer for this one. Either way the rest may pass.
  return error == EAGAIN || error == EINVAL || error == ENOBUFS;
}

// The 4-byte header in front of `packet` for a two-part framing: macOS's
// protocol family or Linux's packet information, big-endian either way.
std::array<std::uint8_t, 4> prefixHeaderFor(TunFraming framing, const PacketRef& packet) {
  const bool v6 = packet.size > 0 && (packet.data[0] >> 4) == 6;
  const auto value = framing == TunFraming::familyHeader ? static_cast<std::uint32_t>(v6 ? AF_INET6 : AF_INET)
                                                         : std::uint32_t{v6 ? etherTypeIpv6 : etherTypeIpv4};
  return {std::uint8_t(value >> 24), std::uint8_t(value >> 16), std::uint8_t(value >> 8), std::uint8_t(value)};
}

bool hasPrefixHeader(TunFraming framing) {
  return framing == TunFraming::familyHeader || framing == TunFraming::packetInfo;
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

bool tunDown(int code) { return code == EIO; }

Result<std::unique_ptr<Tun>> FdTun::adopt(int fd, std::string name, int mtu, TunFraming framing) {
  if (Error err = setNonBlockingCloexec(fd)) {
    ::close(fd);
    return Error::wrap("tun", err);
  }
  std::unique_ptr<FdTun> tun(new FdTun(fd, std::move(name), mtu, framing));
  if (framing == TunFraming::virtioNet) tun->superPacket_.resize(VirtioNetHeader::size + maxSuperPacket);
  if (Error err = tun->wakeup_.open()) return Error::wrap("tun", err);
  return std::unique_ptr<Tun>(std::move(tun));
}

FdTun::~FdTun() { close(); }

long FdTun::readOne(PacketRef& packet) {
  const bool prefixed = hasPrefixHeader(framing_);
  std::uint32_t header;
  iovec iov[2] = {{&header, sizeof header}, {packet.data, packet.capacity}};
  iovec* first = prefixed ? iov : iov + 1;
  ssize_t n = ::readv(fd_, first, prefixed ? 2 : 1);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  if (prefixed) n = n >= 4 ? n - 4 : 0;
  return static_cast<long>(n);
}

long FdTun::readSegment(PacketRef& packet) {
  for (;;) {
    // Cut by the MTU of the moment, which may have changed since the kernel
    // sized the super-packet's segments.
    if (splitter_.pending()) {
      if (splitter_.next(packet, static_cast<std::size_t>(mtu()))) return static_cast<long>(packet.size);
      continue;  // the rest did not fit and is dropped
    }
    ssize_t n = ::read(fd_, superPacket_.data(), superPacket_.size());
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    if (static_cast<std::size_t>(n) <= VirtioNetHeader::size) continue;
    const VirtioNetHeader header = VirtioNetHeader::read(superPacket_.data());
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
          if (count > 0) break;
          return Error::fromErrno(std::string("tun: read: ") + std::strerror(errno), errno);
        }
        if (n == 0) break;
        packets[count++].size = static_cast<std::size_t>(n);
      }
      if (count > 0) return count;
      fd = fd_;
    }
    if (!waitReadable(fd, wakeup_)) return Error("tun: closed");
  }
}

Error FdTun::write(std::span<const PacketRef> packets) {
  std::shared_lock lock(gate_);
  if (fd_ < 0) return Error("tun: closed");
  if (framing_ == TunFraming::virtioNet) return writeJoined(packets);
  const bool prefixed = hasPrefixHeader(framing_);
  for (const PacketRef& packet : packets) {
    std::array<std::uint8_t, 4> header = prefixHeaderFor(framing_, packet);
    iovec iov[2] = {{header.data(), header.size()}, {packet.data, packet.size}};
    iovec* first = prefixed ? iov : iov + 1;
    if (::writev(fd_, first, prefixed ? 2 : 1) < 0 && !transientWriteError(errno)) {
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
  wakeup_.signal();
  std::unique_lock lock(gate_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace wg
