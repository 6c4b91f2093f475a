// Linux: RTM_GETROUTE requests on a netlink socket of their own. A lookup
// sends the destination, the source and the mark, and the answer's RTA_OIF
// is the interface; a dump lists the routes of every table.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/netmon/route_lookup.hpp"

namespace wg {
namespace {

// One lookup message laid out as it is sent: the two fixed headers take 28 bytes and the
// attributes follow directly. The room is 3 * 20 = 60 bytes, and the fullest request, two IPv6
// addresses and a mark, uses 20 + 20 + 8 = 48.
struct Request {
  nlmsghdr header;
  rtmsg route;
  char attributes[3 * RTA_SPACE(16)];
};

// Appends at the aligned end of the message and moves nlmsg_len past the new attribute, so
// nlmsg_len must already cover both headers. An IPv4 destination takes a request from 28 to 36
// bytes. The caller keeps the total within the room of Request.
void addAttribute(Request& request, unsigned short type, const void* value, std::size_t size) {
  auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
  attribute->rta_type = type;
  attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  std::memcpy(RTA_DATA(attribute), value, size);
  request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
}

// The errno goes along with the text because Device::checkPath compares the code of a failed
// lookup with EINVAL and EADDRNOTAVAIL to tell whether the source address is gone.
Error failure(const std::string& what, int code) {
  return Error::fromErrno("route lookup: " + what + ": " + std::strerror(code), code);
}

// The answer to our request: its output interface, or the error it reports.
Result<unsigned> readAnswer(const std::uint8_t* data, std::size_t size) {
  for (auto* header = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(header, size); header = NLMSG_NEXT(header, size)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      // Netlink carries errors as negative errno values, so -ENETUNREACH becomes ENETUNREACH. A
      // zero is a plain acknowledgement, which names no interface and so counts as EIO.
      return failure("answer", error->error < 0 ? -error->error : EIO);
    }
    if (header->nlmsg_type != RTM_NEWROUTE) continue;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
    // RTA_NEXT subtracts each attribute from length, and RTA_OK stops the walk when what is left
    // cannot hold another.
    int length = RTM_PAYLOAD(header);
    for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
      if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
        std::uint32_t index;
        std::memcpy(&index, RTA_DATA(attribute), sizeof index);
        return unsigned(index);
      }
    }
  }
  return failure("answer", EIO);
}

// The header must be the first member of the whole message in memory: sendto reads nlmsg_len bytes
// from its address, attributes included. nl_pid stays 0, which addresses the kernel.
bool sendRequest(int fd, const nlmsghdr& request) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(fd, &request, request.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0;
}

// A payload too short for the value reads as 0, which mainTableRoute then treats as no interface
// or as a table other than main.
std::uint32_t loadU32(const rtattr* attribute) {
  std::uint32_t value = 0;
  if (RTA_PAYLOAD(attribute) >= sizeof value) std::memcpy(&value, RTA_DATA(attribute), sizeof value);
  return value;
}

// One message of a dump as a route of the main table that carries traffic;
// nothing for any other.
std::optional<RouteEntry> mainTableRoute(const nlmsghdr* header, IpFamily family) {
  if (header->nlmsg_type != RTM_NEWROUTE || header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return std::nullopt;
  const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
  const int bitLength = family == IpFamily::v6 ? 128 : 32;
  if (route->rtm_type != RTN_UNICAST || route->rtm_dst_len > bitLength) return std::nullopt;
  if (route->rtm_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) return std::nullopt;
  RouteEntry entry;
  entry.destination.address.family = family;
  entry.destination.bits = route->rtm_dst_len;
  // rtm_table has only 8 bits, so RTA_TABLE, which holds the full number, replaces it when
  // present. It may come after other attributes, so the table is tested once the loop is done.
  std::uint32_t table = route->rtm_table;
  int length = RTM_PAYLOAD(header);
  for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
    switch (attribute->rta_type) {
      case RTA_TABLE:
        table = loadU32(attribute);
        break;
      case RTA_DST:
        // Only an address of the family's full size, 4 or 16 bytes, is copied. A default route
        // carries no RTA_DST and keeps the address RouteEntry starts with, with 0 bits.
        if (RTA_PAYLOAD(attribute) == std::size_t(bitLength / 8)) {
          std::memcpy(entry.destination.address.bytes.data(), RTA_DATA(attribute), bitLength / 8);
        }
        break;
      case RTA_OIF:
        entry.interfaceIndex = loadU32(attribute);
        break;
      case RTA_PRIORITY:
        entry.metric = loadU32(attribute);
        break;
      case RTA_MULTIPATH:
        // The first next hop stands for the route.
        if (RTA_PAYLOAD(attribute) >= sizeof(rtnexthop)) {
          rtnexthop hop;
          std::memcpy(&hop, RTA_DATA(attribute), sizeof hop);
          if (!(hop.rtnh_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN))) entry.interfaceIndex = unsigned(hop.rtnh_ifindex);
        }
        break;
      default:
        break;
    }
  }
  // Interface indexes start at 1, so 0 means that no usable one was found.
  if (table != RT_TABLE_MAIN || entry.interfaceIndex == 0) return std::nullopt;
  return entry;
}

}  // namespace

Result<std::vector<RouteEntry>> systemRoutes(IpFamily family) {
  struct {
    nlmsghdr header;
    rtmsg route;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = family == IpFamily::v6 ? AF_INET6 : AF_INET;
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return failure("socket", errno);
  if (!sendRequest(fd, request.header)) {
    // Saved first because close may overwrite errno.
    const int code = errno;
    ::close(fd);
    return failure("send", code);
  }
  // A table of a million routes is far past any host's; the bound only
  // keeps a broken answer from holding memory.
  constexpr std::size_t mostRoutes = 1 << 20;
  std::vector<RouteEntry> routes;
  alignas(nlmsghdr) std::uint8_t buffer[32768];
  pollfd readable = {fd, POLLIN, 0};
  int code = ETIMEDOUT;  // the kernel answers at once; the wait only bounds a broken system
  // A dump can span several datagrams, and each wait gets its own second. Only NLMSG_DONE leads to
  // a returned list; a timeout or failed receive discards the routes gathered so far.
  while (::poll(&readable, 1, 1000) > 0) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      // A receive of 0 bytes sets no errno, so it is reported as EIO.
      code = n < 0 ? errno : EIO;
      break;
    }
    std::size_t size = std::size_t(n);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, size);
         header = NLMSG_NEXT(header, size)) {
      if (header->nlmsg_type == NLMSG_DONE) {
        ::close(fd);
        return routes;
      }
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        ::close(fd);
        return failure("dump", error->error < 0 ? -error->error : EIO);
      }
      if (std::optional<RouteEntry> route = mainTableRoute(header, family)) {
        // Routes past the bound are left out, but reading goes on to NLMSG_DONE.
        if (routes.size() < mostRoutes) routes.push_back(*route);
      }
    }
  }
  ::close(fd);
  return failure("dump: no complete answer", code);
}

Result<unsigned> routeInterface(const IpAddress& destination, const std::optional<IpAddress>& source,
                                std::uint32_t mark) {
  const bool v6 = destination.family == IpFamily::v6;
  const std::size_t addressSize = v6 ? 16 : 4;
  Request request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = v6 ? AF_INET6 : AF_INET;
  // A full-length prefix, 32 or 128 bits, asks about this one address.
  request.route.rtm_dst_len = static_cast<unsigned char>(addressSize * 8);
  addAttribute(request, RTA_DST, destination.bytes.data(), addressSize);
  if (source) {
    request.route.rtm_src_len = static_cast<unsigned char>(addressSize * 8);
    // The source is copied with the destination's address size, so both must be of one family.
    addAttribute(request, RTA_SRC, source->bytes.data(), addressSize);
  }
  if (mark != 0) addAttribute(request, RTA_MARK, &mark, sizeof mark);

  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return failure("socket", errno);
  // This result stands when poll sees nothing within its second.
  Result<unsigned> answer = failure("no answer", ETIMEDOUT);
  if (!sendRequest(fd, request.header)) {
    answer = failure("send", errno);
  } else {
    // The kernel answers at once; the wait only bounds a broken system.
    pollfd readable = {fd, POLLIN, 0};
    alignas(nlmsghdr) std::uint8_t buffer[8192];
    if (::poll(&readable, 1, 1000) > 0) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      answer = n > 0 ? readAnswer(buffer, std::size_t(n)) : failure("receive", n < 0 ? errno : EIO);
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace wg
