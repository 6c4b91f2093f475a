// macOS: an RTM_GET request on a routing socket of its own; the answer's
// rtm_index is the interface. XNU picks routes by destination (the source
// and mark do not take part); a source that is no longer ours shows when a
// send from it fails.
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/route_lookup.hpp"

namespace wg {
namespace {

Error failure(const std::string& what, int code) {
  return Error::fromErrno("route lookup: " + what + ": " + std::strerror(code), code);
}

}  // namespace

Result<unsigned> routeInterface(const IpAddress& destination, const IpAddress&, std::uint32_t) {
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
