// macOS utun through the kernel control socket. Every packet carries a 4-byte
// protocol-family header, which FdTun adds and strips.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/kern_control.h>
#include <sys/socket.h>
#include <unistd.h>

// The SDK has both headers; toolchains that carry only part of macOS's
// headers may not, and then the values below (fixed kernel interfaces) stand in.
#if __has_include(<net/if_utun.h>)
#include <net/if_utun.h>
#else
#define UTUN_CONTROL_NAME "com.apple.net.utun_control"
#define UTUN_OPT_IFNAME 2
#endif
#if __has_include(<sys/sys_domain.h>)
#include <sys/sys_domain.h>
#else
#define SYSPROTO_CONTROL 2
#define AF_SYS_CONTROL 2
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/tun/tun_fd.hpp"

namespace wg {
namespace {

Error systemError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

// "utun" → unit 0 (the kernel picks); "utunN" → unit N + 1.
Result<unsigned> unitFor(const std::string& name) {
  if (name == "utun") return 0u;
  if (name.rfind("utun", 0) != 0 || name.size() == 4) return Error("tun: name must be utun or utunN");
  char* end = nullptr;
  unsigned long n = std::strtoul(name.c_str() + 4, &end, 10);
  if (*end != '\0' || n > 1000) return Error("tun: name must be utun or utunN");
  return static_cast<unsigned>(n + 1);
}

}  // namespace

// utun has no offloads: both paths are the same here.
Result<std::unique_ptr<Tun>> createTun(const std::string& name, int mtu, DataPath) {
  Result<unsigned> unit = unitFor(name);
  if (!unit.ok()) return unit.error();
  int fd = ::socket(PF_SYSTEM, SOCK_DGRAM, SYSPROTO_CONTROL);
  if (fd < 0) return Error::wrap("tun", systemError("socket"));
  ctl_info info{};
  std::strncpy(info.ctl_name, UTUN_CONTROL_NAME, sizeof info.ctl_name - 1);
  sockaddr_ctl addr{};
  addr.sc_len = sizeof addr;
  addr.sc_family = AF_SYSTEM;
  addr.ss_sysaddr = AF_SYS_CONTROL;
  addr.sc_unit = *unit;
  char ifname[IFNAMSIZ] = {};
  socklen_t ifnameLength = sizeof ifname;
  Error err;
  if (::ioctl(fd, CTLIOCGINFO, &info) != 0) {
    err = systemError("CTLIOCGINFO");
  } else if (addr.sc_id = info.ctl_id; ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    err = systemError("connect utun control");
  } else if (::getsockopt(fd, SYSPROTO_CONTROL, UTUN_OPT_IFNAME, ifname, &ifnameLength) != 0) {
    err = systemError("UTUN_OPT_IFNAME");
  } else {
    int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    ifr.ifr_mtu = mtu;
    if (sock < 0 || ::ioctl(sock, SIOCSIFMTU, &ifr) != 0) err = systemError("SIOCSIFMTU");
    if (sock >= 0) ::close(sock);
  }
  if (err) {
    ::close(fd);
    return Error::wrap("tun", err);
  }
  return FdTun::adopt(fd, ifname, mtu, TunFraming::familyHeader);
}

}  // namespace wg
