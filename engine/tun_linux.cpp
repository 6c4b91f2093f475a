// Linux TUN: /dev/net/tun without the packet-information header.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/tun_fd.hpp"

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

}  // namespace

Result<std::unique_ptr<Tun>> createTun(const std::string& name, int mtu) {
  // "utun" is the product's name for "let the system choose the unit".
  const std::string pattern = name == "utun" ? "utun%d" : name;
  if (pattern.empty() || pattern.size() >= IFNAMSIZ) return Error("tun: bad interface name");
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Error::wrap("tun", systemError("open /dev/net/tun"));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, pattern.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    Error err = systemError("TUNSETIFF " + pattern);
    ::close(fd);
    return Error::wrap("tun", err);
  }
  std::string actual(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  if (Error err = setMtu(actual, mtu)) {
    ::close(fd);
    return Error::wrap("tun " + actual, err);
  }
  return FdTun::adopt(fd, actual, mtu, false);
}

}  // namespace wg
