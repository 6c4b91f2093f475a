#include "engine/tun_fd.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace wg {
namespace {

// The protocol family as the macOS header carries it (big-endian AF_*).
std::uint32_t familyHeaderFor(const PacketRef& packet) {
  const int family = packet.size > 0 && (packet.data[0] >> 4) == 6 ? AF_INET6 : AF_INET;
  const auto f = static_cast<std::uint32_t>(family);
  std::uint32_t be;
  auto* b = reinterpret_cast<std::uint8_t*>(&be);
  b[0] = static_cast<std::uint8_t>(f >> 24);
  b[1] = static_cast<std::uint8_t>(f >> 16);
  b[2] = static_cast<std::uint8_t>(f >> 8);
  b[3] = static_cast<std::uint8_t>(f);
  return be;
}

}  // namespace

Result<std::unique_ptr<Tun>> FdTun::adopt(int fd, std::string name, int mtu, bool familyHeader) {
  if (Error err = setNonBlockingCloexec(fd)) {
    ::close(fd);
    return Error::wrap("tun", err);
  }
  std::unique_ptr<FdTun> tun(new FdTun(fd, std::move(name), mtu, familyHeader));
  if (Error err = tun->wakeup_.open()) return Error::wrap("tun", err);
  return std::unique_ptr<Tun>(std::move(tun));
}

FdTun::~FdTun() { close(); }

long FdTun::readOne(PacketRef& packet) {
  std::uint32_t header;
  iovec iov[2] = {{&header, sizeof header}, {packet.data, packet.capacity}};
  iovec* first = familyHeader_ ? iov : iov + 1;
  ssize_t n = ::readv(fd_, first, familyHeader_ ? 2 : 1);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  if (familyHeader_) n = n >= 4 ? n - 4 : 0;
  return static_cast<long>(n);
}

Result<std::size_t> FdTun::read(std::span<PacketRef> packets) {
  for (;;) {
    int fd;
    {
      std::shared_lock lock(gate_);
      if (fd_ < 0) return Error("tun: closed");
      std::size_t count = 0;
      while (count < packets.size()) {
        long n = readOne(packets[count]);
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
  for (const PacketRef& packet : packets) {
    std::uint32_t header = familyHeaderFor(packet);
    iovec iov[2] = {{&header, sizeof header}, {packet.data, packet.size}};
    iovec* first = familyHeader_ ? iov : iov + 1;
    if (::writev(fd_, first, familyHeader_ ? 2 : 1) < 0 && errno != EAGAIN && errno != EINVAL) {
      // EINVAL: the system refused one malformed packet; the rest may pass.
      return Error(std::string("tun: write: ") + std::strerror(errno));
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
