// macOS: a routing socket (PF_ROUTE). RTM_IFINFO messages carry the
// interface's flags (IFF_UP; XNU sends one on every down and up, from
// if_updown) and its if_data, whose ifi_mtu is the MTU; RTM_ADD, RTM_DELETE
// and RTM_CHANGE tell of route changes, with rtm_index naming the route's
// interface; RTM_DELADDR of an address deleted from interface ifam_index.
// Socket addresses follow either header, one per bit set in its address mask
// (rtm_addrs, ifam_addrs), in the order of the bits. XNU drops messages
// silently once the socket's queue (8 KiB by default) is full, so the queue
// is made larger and every message that names the interface makes the
// watcher ask for its MTU.
#include <net/if.h>
#include <net/route.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "engine/netmon/link_watcher.hpp"
#include "engine/netmon/routing_message_apple.hpp"

namespace wg {
namespace {

// The fields every routing message starts with.
struct MessageHead {
  u_short length;
  u_char version;
  u_char type;
};

template <class Message>
bool readMessage(std::span<const std::uint8_t> messages, std::size_t offset, std::size_t length, Message& out) {
  if (length < sizeof out) return false;
  std::memcpy(&out, messages.data() + offset, sizeof out);
  return true;
}

// The family of `message`'s socket address for bit `wanted` (RTAX_DST,
// RTAX_IFA), the addresses marked in `present` starting `header` bytes in;
// AF_UNSPEC when it has none.
int addressFamily(std::span<const std::uint8_t> message, std::size_t header, int present, int wanted) {
  for (std::size_t at = header; present != 0 && at + offsetof(sockaddr, sa_data) <= message.size();) {
    const int bit = __builtin_ctz(unsigned(present));
    if (bit > wanted) break;
    const std::uint8_t* address = message.data() + at;
    if (bit == wanted) return address[offsetof(sockaddr, sa_family)];
    at += paddedLength(address[offsetof(sockaddr, sa_len)]);
    present &= present - 1;
  }
  return AF_UNSPEC;
}

// Notes a message about our interface: it mentions it, and when it is a
// `deletion` whose address `wanted` is IPv4, something of ours was lost.
void noteOurs(LinkEvents& events, std::span<const std::uint8_t> message, std::size_t header, bool deletion,
              int present, int wanted) {
  events.mentioned = true;
  events.lost |= deletion && addressFamily(message, header, present, wanted) == AF_INET;
}

}  // namespace

int openLinkEvents() {
  int fd = ::socket(PF_ROUTE, SOCK_RAW, AF_UNSPEC);
  if (fd < 0) return -1;
  int buffer = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  return fd;
}

LinkEvents readLinkEvents(std::span<const std::uint8_t> messages, unsigned index) {
  LinkEvents events;
  std::size_t offset = 0;
  while (messages.size() - offset >= sizeof(MessageHead)) {
    MessageHead head;
    std::memcpy(&head, messages.data() + offset, sizeof head);
    if (head.length < sizeof head || head.length > messages.size() - offset) break;
    switch (head.type) {
      case RTM_IFINFO: {
        if_msghdr message;
        if (readMessage(messages, offset, head.length, message) && message.ifm_index == index) {
          events.mentioned = true;
          events.mtu = int(message.ifm_data.ifi_mtu);
          events.up = (message.ifm_flags & IFF_UP) != 0;
          events.wentDown |= !*events.up;
        }
        break;
      }
      case RTM_NEWADDR:
      case RTM_DELADDR: {
        ifa_msghdr message;
        if (readMessage(messages, offset, head.length, message) && message.ifam_index == index) {
          noteOurs(events, messages.subspan(offset, head.length), sizeof message, head.type == RTM_DELADDR,
                   message.ifam_addrs, RTAX_IFA);
        }
        break;
      }
      case RTM_ADD:
      case RTM_DELETE:
      case RTM_CHANGE: {
        events.routesChanged = true;
        rt_msghdr message;
        if (readMessage(messages, offset, head.length, message) && message.rtm_index == index) {
          noteOurs(events, messages.subspan(offset, head.length), sizeof message, head.type == RTM_DELETE,
                   message.rtm_addrs, RTAX_DST);
        }
        break;
      }
      default:
        break;
    }
    offset += head.length;
  }
  return events;
}

}  // namespace wg
