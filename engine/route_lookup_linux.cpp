// Linux: one RTM_GETROUTE request on a netlink socket of its own, with the
// destination, the source and the mark; the answer's RTA_OIF is the
// interface.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/route_lookup.hpp"

namespace wg {
namespace {

// The kernel reads this as one contiguous message, so the member order matters. The last member
// has room for three attributes of up to 16 bytes each: two addresses and the mark.
struct Request {
  nlmsghdr header;
  rtmsg route;
  char attributes[3 * RTA_SPACE(16)];
};

// Appends one attribute, using nlmsg_len as the write position, so the caller must set that to
// cover the two headers first. Nothing here checks the room left. An IPv4 address takes the length
// from 28 to 36: a 4-byte attribute header plus 4 bytes.
void addAttribute(Request& request, unsigned short type, const void* value, std::size_t size) {
  auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
  attribute->rta_type = type;
  attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  std::memcpy(RTA_DATA(attribute), value, size);
  request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
}

Error failure(const std::string& what, int code) {
  return Error::fromErrno("route lookup: " + what + ": " + std::strerror(code), code);
}

// The answer to our request: its output interface, or the error it reports.
Result<unsigned> readAnswer(const std::uint8_t* data, std::size_t size) {
  for (auto* header = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(header, size); header = NLMSG_NEXT(header, size)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      // Netlink reports failure as a negative errno, so the sign is flipped. Zero is a bare
      // acknowledgement that names no interface, hence EIO.
      return failure("answer", error->error < 0 ? -error->error : EIO);
    }
    if (header->nlmsg_type != RTM_NEWROUTE) continue;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
    // RTA_NEXT lowers this as it steps, and RTA_OK ends the walk when too little is left.
    int length = RTM_PAYLOAD(header);
    for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
      if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
        std::uint32_t index;
        std::memcpy(&index, RTA_DATA(attribute), sizeof index);
        return unsigned(index);
      }
    }
  }
  // Reached when no route message carried an output interface.
  return failure("answer", EIO);
}

}  // namespace

Result<unsigned> routeInterface(const IpAddress& destination, const IpAddress& source, std::uint32_t mark) {
  const bool v6 = destination.family == IpFamily::v6;
  const std::size_t addressSize = v6 ? 16 : 4;
  Request request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = v6 ? AF_INET6 : AF_INET;
  // Full-length prefixes, 32 or 128 bits, make both attributes single addresses rather than
  // networks.
  request.route.rtm_dst_len = static_cast<unsigned char>(addressSize * 8);
  request.route.rtm_src_len = static_cast<unsigned char>(addressSize * 8);
  addAttribute(request, RTA_DST, destination.bytes.data(), addressSize);
  addAttribute(request, RTA_SRC, source.bytes.data(), addressSize);
  if (mark != 0) addAttribute(request, RTA_MARK, &mark, sizeof mark);

  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return failure("socket", errno);
  // Stands unless something below replaces it, as when the poll times out.
  Result<unsigned> answer = failure("no answer", ETIMEDOUT);
  // The port id stays zero, which addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    answer = failure("send", errno);
  } else {
    // The kernel answers at once; the wait only bounds a broken system.
    pollfd readable = {fd, POLLIN, 0};
    alignas(nlmsghdr) std::uint8_t buffer[8192];
    if (::poll(&readable, 1, 1000) > 0) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // A zero-length receive does not set errno, so EIO stands in for it.
      answer = n > 0 ? readAnswer(buffer, std::size_t(n)) : failure("receive", n < 0 ? errno : EIO);
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace wg
