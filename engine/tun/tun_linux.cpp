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

#include "engine/tun/tun_fd.hpp"

// Newer than some kernel headers we build with.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif

namespace wg {
namespace {

Error systemError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

// One SIOCSIF* request for the interface `name`, `fill` setting its value.
template <typename Fill>
Error interfaceRequest(const std::string& name, unsigned long request, const char* what, Fill fill) {
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return systemError("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  fill(ifr);
  Error err = ::ioctl(sock, request, &ifr) == 0 ? Error() : systemError(what);
  ::close(sock);
  return err;
}

Error setMtu(const std::string& name, int mtu) {
  return interfaceRequest(name, SIOCSIFMTU, "SIOCSIFMTU", [mtu](ifreq& ifr) { ifr.ifr_mtu = mtu; });
}

// The kernel keeps the packets that wait for our reads in one ring of the
// interface's queue length and drops what finds it full, with no pause for
// the sender; TCP takes each drop for congestion. The default, 500 packets,
// overflows in the bursts of one-packet-per-read traffic (docs/engine.md
// gives the loss); 4,096 packets of 1,420 bytes hold a whole default Linux
// TCP receive window (6 MB).
constexpr int SINGLE_PACKET_QUEUE_LENGTH = 4096;

Error setQueueLength(const std::string& name, int packets) {
  return interfaceRequest(name, SIOCSIFTXQLEN, "SIOCSIFTXQLEN", [packets](ifreq& ifr) { ifr.ifr_qlen = packets; });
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
  Error err = setMtu(actual, mtu);
  // Super-packets of up to 64 KiB keep the kernel's queue length.
  if (!err && framing != TunFraming::virtioNet) err = setQueueLength(actual, SINGLE_PACKET_QUEUE_LENGTH);
  if (err) {
    ::close(*fd);
    return Error::wrap("tun " + actual, err);
  }
  return FdTun::adopt(*fd, actual, mtu, framing);
}

}  // namespace wg
