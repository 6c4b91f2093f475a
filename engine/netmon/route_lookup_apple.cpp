// macOS: an RTM_GET request on a routing socket of its own; the answer's
// rtm_index is the interface. XNU picks routes by destination (the source
// and mark do not take part); a source that is no longer ours shows when a
// send from it fails. The table itself comes from sysctl's NET_RT_DUMP.
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/netmon/route_lookup.hpp"
#include "engine/netmon/routing_message_apple.hpp"

namespace wg {
namespace {

Error failure(const std::string& what, int code) {
  return Error::fromErrno("route lookup: " + what + ": " + std::strerror(code), code);
}

// The prefix length of a netmask socket address, which may be cut short after
// its last non-zero byte; the address bytes start at `offset`.
int maskBits(const sockaddr* mask, std::size_t offset, int bitLength) {
  int bits = 0;
  for (std::size_t i = offset; i < mask->sa_len && bits < bitLength; ++i) {
    const std::uint8_t byte = reinterpret_cast<const std::uint8_t*>(mask)[i];
    for (int bit = 7; bit >= 0 && (byte >> bit & 1); --bit) ++bits;
    if (byte != 0xff) break;
  }
  return bits;
}

// One dumped route as an unscoped route that carries traffic; nothing for
// any other (scoped routes serve sockets bound to their interface only).
std::optional<RouteEntry> usableRoute(const rt_msghdr& header, const std::uint8_t* addresses, std::size_t size,
                                      IpFamily family) {
  if (!(header.rtm_flags & RTF_UP) || (header.rtm_flags & (RTF_REJECT | RTF_BLACKHOLE | RTF_IFSCOPE))) {
    return std::nullopt;
  }
  const bool v6 = family == IpFamily::v6;
  const std::size_t addressOffset = v6 ? offsetof(sockaddr_in6, sin6_addr) : offsetof(sockaddr_in, sin_addr);
  RouteEntry entry;
  entry.interfaceIndex = header.rtm_index;
  entry.destination.address.family = family;
  entry.destination.bits = (header.rtm_flags & RTF_HOST) ? entry.destination.address.bitLength() : 0;
  bool haveDestination = false;
  std::size_t at = 0;
  for (int bit = 0; bit < RTAX_MAX && at + sizeof(sockaddr) <= size; ++bit) {
    if (!(header.rtm_addrs & (1 << bit))) continue;
    const auto* address = reinterpret_cast<const sockaddr*>(addresses + at);
    if (address->sa_len > size - at) break;
    if (bit == RTAX_DST && address->sa_family == (v6 ? AF_INET6 : AF_INET) &&
        address->sa_len >= addressOffset + (v6 ? 16 : 4)) {
      std::memcpy(entry.destination.address.bytes.data(), addresses + at + addressOffset, v6 ? 16 : 4);
      haveDestination = true;
    }
    if (bit == RTAX_NETMASK && !(header.rtm_flags & RTF_HOST)) {
      entry.destination.bits = maskBits(address, addressOffset, entry.destination.address.bitLength());
    }
    at += paddedLength(address->sa_len);
  }
  if (!haveDestination || entry.interfaceIndex == 0) return std::nullopt;
  return entry;
}

}  // namespace

Result<std::vector<RouteEntry>> systemRoutes(IpFamily family) {
  int request[6] = {CTL_NET, PF_ROUTE, 0, family == IpFamily::v6 ? AF_INET6 : AF_INET, NET_RT_DUMP, 0};
  std::vector<std::uint8_t> table;
  // The table may grow between asking its size and reading it: ask again.
  for (int attempt = 0;; ++attempt) {
    std::size_t size = 0;
    if (::sysctl(request, 6, nullptr, &size, nullptr, 0) != 0) return failure("dump", errno);
    size += size / 8 + 4096;
    table.resize(size);
    if (::sysctl(request, 6, table.data(), &size, nullptr, 0) == 0) {
      table.resize(size);
      break;
    }
    if (errno != ENOMEM || attempt == 3) return failure("dump", errno);
  }
  std::vector<RouteEntry> routes;
  for (std::size_t at = 0; at + sizeof(rt_msghdr) <= table.size();) {
    rt_msghdr header;
    std::memcpy(&header, table.data() + at, sizeof header);
    if (header.rtm_msglen < sizeof header || header.rtm_msglen > table.size() - at) break;
    if (header.rtm_version == RTM_VERSION) {
      std::optional<RouteEntry> route =
          usableRoute(header, table.data() + at + sizeof header, header.rtm_msglen - sizeof header, family);
      if (route) routes.push_back(*route);
    }
    at += header.rtm_msglen;
  }
  return routes;
}

Result<unsigned> routeInterface(const IpAddress& destination, const std::optional<IpAddress>&, std::uint32_t) {
  struct {
    rt_msghdr header;
    sockaddr_in6 address;  // room for either family
  } request{};
  const Endpoint to = Endpoint::fromAddress(destination, 0);
  std::memcpy(&request.address, to.socketAddress(), to.socketAddressLength());
  request.address.sin6_len = static_cast<std::uint8_t>(to.socketAddressLength());
  static int sequence = 0;
  const int seq = __atomic_add_fetch(&sequence, 1, __ATOMIC_RELAXED);
  request.header.rtm_msglen = static_cast<u_short>(sizeof request.header + to.socketAddressLength());
  request.header.rtm_version = RTM_VERSION;
  request.header.rtm_type = RTM_GET;
  request.header.rtm_addrs = RTA_DST;
  request.header.rtm_pid = ::getpid();
  request.header.rtm_seq = seq;

  int fd = ::socket(PF_ROUTE, SOCK_RAW, AF_UNSPEC);
  if (fd < 0) return failure("socket", errno);
  Result<unsigned> answer = failure("no answer", ETIMEDOUT);
  if (::write(fd, &request, request.header.rtm_msglen) < 0) {
    answer = failure("send", errno);  // ESRCH: no route
  } else {
    // Other processes' messages pass by too; ours comes at once.
    alignas(rt_msghdr) std::uint8_t buffer[2048];
    pollfd readable = {fd, POLLIN, 0};
    for (int reads = 0; reads < 64 && ::poll(&readable, 1, 1000) > 0; ++reads) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < ssize_t(sizeof(rt_msghdr))) break;
      rt_msghdr header;
      std::memcpy(&header, buffer, sizeof header);
      if (header.rtm_type != RTM_GET || header.rtm_pid != request.header.rtm_pid || header.rtm_seq != seq) continue;
      answer = header.rtm_errno != 0 ? failure("answer", header.rtm_errno) : Result<unsigned>(unsigned(header.rtm_index));
      break;
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace wg
