// macOS: a routing socket (PF_ROUTE); RTM_IFINFO messages carry the
// interface's if_data, whose ifi_mtu is the MTU.
#include <net/if.h>
#include <net/route.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "engine/link_watcher.hpp"

namespace wg {

int openLinkEvents() { return ::socket(PF_ROUTE, SOCK_RAW, AF_UNSPEC); }

std::optional<int> mtuReported(std::span<const std::uint8_t> messages, unsigned index) {
  std::optional<int> mtu;
  std::size_t offset = 0;
  while (messages.size() - offset >= sizeof(if_msghdr)) {
    if_msghdr header;
    std::memcpy(&header, messages.data() + offset, sizeof header);
    if (header.ifm_msglen < offsetof(if_msghdr, ifm_data) || header.ifm_msglen > messages.size() - offset) break;
    if (header.ifm_type == RTM_IFINFO && header.ifm_index == index && header.ifm_msglen >= sizeof header) {
      mtu = int(header.ifm_data.ifi_mtu);
    }
    offset += header.ifm_msglen;
  }
  return mtu;
}

}  // namespace wg
