// Linux TUN: /dev/net/tun. On the native path, where the kernel agrees, the
// interface takes TCP (and UDP) super-packets and leaves checksums to us
// (offloads), framed by a virtio-net header; else it carries one plain packet
// per read and write. The portable path frames each packet as a Mac's utun
// does: a 4-byte header (here the packet information) read and written with
// the packet in one two-part call.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/tun_fd.hpp"

// Newer than some kernel headers we build with.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif

namespace wg {
namespace {

Error systemError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

Error setMtu(const std::string& name, int mtu) {
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return systemError("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = mtu;
  Error err = ::ioctl(sock, SIOCSIFMTU, &ifr) == 0 ? Error() : systemError("SIOCSIFMTU");
  ::close(sock);
  return err;
}

// Opens the interface named by `pattern`; its actual name goes to `actual`.
Result<int> openTun(const std::string& pattern, short flags, std::string& actual) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return systemError("open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = flags;
  std::strncpy(ifr.ifr_name, pattern.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    Error err = systemError("TUNSETIFF " + pattern);
    ::close(fd);
    return err;
  }
  actual.assign(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  return fd;
}

// Asks for checksum and segmentation offloads, UDP's where the kernel has them.
// ECN is fine: the cutting keeps CWR on the first segment only.
bool enableOffloads(int fd) {
  const unsigned tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
  return ::ioctl(fd, TUNSETOFFLOAD, tcp | TUN_F_USO4 | TUN_F_USO6) == 0 || ::ioctl(fd, TUNSETOFFLOAD, tcp) == 0;
}

}  // namespace

Result<std::unique_ptr<Tun>> createTun(const std::string& name, int mtu, DataPath path) {
  // "utun" is the product's name for "let the system choose the unit".
  const std::string pattern = name == "utun" ? "utun%d" : name;
  if (pattern.empty() || pattern.size() >= IFNAMSIZ) return Error("tun: bad interface name");
  std::string actual;
  const bool offloads = path == DataPath::native;
  const short plain = IFF_TUN | IFF_NO_PI;
  TunFraming framing = offloads ? TunFraming::virtioNet : TunFraming::packetInfo;
  Result<int> fd = openTun(pattern, offloads ? plain | IFF_VNET_HDR : IFF_TUN, actual);
  if (fd.ok() && offloads && !enableOffloads(*fd)) {
    // The interface goes with its descriptor; open it again without offloads.
    ::close(*fd);
    framing = TunFraming::none;
    fd = openTun(pattern, plain, actual);
  }
  if (!fd.ok()) return Error::wrap("tun", fd.error());
  if (Error err = setMtu(actual, mtu)) {
    ::close(*fd);
    return Error::wrap("tun " + actual, err);
  }
  return FdTun::adopt(*fd, actual, mtu, framing);
}

}  // namespace wg
