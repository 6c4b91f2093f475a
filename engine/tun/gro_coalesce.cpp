/*
 * Three passes over one batch of packets: the first parses each packet into a Segment, the second
 * links TCP segments into runs, and the third turns each run into one write. Packets are known by
 * their index in the batch and runs by their index in runs_, so growing a vector breaks no link.
 * Payload is never copied: the pieces point into the caller's packets, and only the heads are
 * built here.
 */
#include "engine/tun/gro_coalesce.hpp"

#include <algorithm>
#include <cstring>

#include "engine/base/checksum.hpp"
#include "engine/base/packet_headers.hpp"
#include "engine/tun/virtio_net.hpp"

namespace wg {
namespace {

constexpr std::size_t none = SIZE_MAX;
// The virtio-net header and the largest IP and TCP headers.
constexpr std::size_t maxHead = VirtioNetHeader::size + 60 + 60;
constexpr std::size_t maxIpPacket = 65535;

}  // namespace

std::span<const GroCoalescer::Write> GroCoalescer::plan(std::span<const PacketRef> packets) {
  packets_ = packets;
  const std::size_t n = packets.size();
  segments_.assign(n, Segment{});
  runOf_.assign(n, none);
  nextInRun_.assign(n, none);
  runs_.clear();

  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* ip = packets[i].data;
    const std::size_t size = packets[i].size;
    Segment& s = segments_[i];
    std::size_t length = 0;
    // The size test comes first, so that the version, protocol and length bytes read here lie
    // inside the packet.
    if (size >= IPV4_HEADER_SIZE && ip[0] >> 4 == 4 && ip[9] == IP_PROTOCOL_TCP) {
      s.ipHeader = std::size_t(ip[0] & 0xf) * 4;
      length = load16(ip + IPV4_TOTAL_LENGTH);
      const std::uint16_t fragment = load16(ip + IPV4_FRAGMENT);
      // A later fragment has no TCP header to read ports from, so it has no known flow. A first
      // fragment, or a packet with IP options, does have ports: it stays tcp, so that it ends its
      // flow's open run, but it may not join one.
      s.tcp = (fragment & 0x1fff) == 0 && s.ipHeader >= IPV4_HEADER_SIZE;
      s.joinable = s.ipHeader == IPV4_HEADER_SIZE && !(fragment & 0x2000) && ipv4HeaderChecksumValid(ip, s.ipHeader);
    } else if (size >= IPV6_HEADER_SIZE && ip[0] >> 4 == 6 && ip[6] == IP_PROTOCOL_TCP) {
      s.v6 = true;
      s.ipHeader = IPV6_HEADER_SIZE;
      length = IPV6_HEADER_SIZE + load16(ip + IPV6_PAYLOAD_LENGTH);
      s.tcp = s.joinable = true;
    }
    // The IP length must match the packet exactly, since the payload size and the checksum range
    // are both worked out from the packet's size.
    if (!s.tcp || length != size || s.ipHeader + TCP_HEADER_SIZE > size) {
      s.tcp = s.joinable = false;
      continue;
    }
    const std::uint8_t* tcp = ip + s.ipHeader;
    // The data offset counts 32-bit words: a value of 8 is a 32-byte TCP header, so headers is 52
    // behind a 20-byte IPv4 header.
    s.headers = s.ipHeader + std::size_t(tcp[12] >> 4) * 4;
    if (s.headers < s.ipHeader + TCP_HEADER_SIZE || s.headers > size) {
      s.tcp = s.joinable = false;
      continue;
    }
    s.payload = size - s.headers;
    s.seq = load32(tcp + TCP_SEQUENCE);
    s.flags = tcp[TCP_FLAGS];
    // SYN, FIN, RST and empty ACK segments fail here but keep tcp set: they still end their flow's
    // run, so later data cannot be written ahead of them.
    s.joinable = s.joinable && s.payload > 0 && (s.flags & ~TCP_PSH) == TCP_ACK_FLAG;
  }

  // Each TCP segment continues the open run of its flow, or ends it.
  std::vector<std::size_t>& open = scratchOpen_;
  open.clear();
  for (std::size_t i = 0; i < n; ++i) {
    const Segment& s = segments_[i];
    if (s.tcp) {
      // A flow has at most one open run, because a run that refuses a segment is closed before
      // that segment can open its own.
      auto it = std::find_if(open.begin(), open.end(), [&](std::size_t r) { return sameFlow(runs_[r].first, i); });
      if (it != open.end()) {
        Run& run = runs_[*it];
        if (canJoin(run, i)) {
          nextInRun_[run.last] = i;
          run.last = i;
          ++run.count;
          run.payload += s.payload;
          runOf_[i] = *it;
          if (s.flags & TCP_PSH || run.count == maxSegments) open.erase(it);
          continue;
        }
        // Closed even though a later segment might fit: joining it would write it at the old run's
        // place, ahead of this one.
        open.erase(it);
      }
    }
    // Whatever did not join starts a run of its own, non-TCP packets included. Packets A1, B1, A2
    // of flows A and B give the runs A1-A2 and B1.
    runOf_[i] = runs_.size();
    runs_.push_back({i, i, 1, s.payload});
    if (s.joinable && !(s.flags & TCP_PSH)) open.push_back(runOf_[i]);
  }

  // Sized for all runs at once, because addWrite() keeps spans into heads_ that a later resize
  // could leave dangling.
  heads_.resize(runs_.size() * maxHead);
  pieces_.clear();
  writes_.clear();
  for (const Run& run : runs_) addWrite(run);
  // The pieces are in place now; give each write its share.
  std::size_t piece = 0;
  for (std::size_t r = 0; r < writes_.size(); ++r) {
    // Write r belongs to run r, and addWrite() adds exactly count pieces for it: runs of 3 and 1
    // segments take the pieces from 0 and from 3.
    const std::size_t count = runs_[r].count;
    writes_[r].pieces = std::span(pieces_).subspan(piece, count);
    piece += count;
  }
  return writes_;
}

// Both segments must have tcp set, which puts their ports inside the packet. One comparison covers
// source and destination together, so the two directions of a connection are different flows.
bool GroCoalescer::sameFlow(std::size_t a, std::size_t b) const {
  const Segment& x = segments_[a];
  const Segment& y = segments_[b];
  if (x.v6 != y.v6) return false;
  const std::uint8_t* p = packets_[a].data;
  const std::uint8_t* q = packets_[b].data;
  const bool addresses = x.v6 ? std::memcmp(p + 8, q + 8, 32) == 0 : std::memcmp(p + 12, q + 12, 8) == 0;
  return addresses && std::memcmp(p + x.ipHeader, q + y.ipHeader, 4) == 0;
}

// Header fields are compared with the run's first segment, whose headers will stand for all; the
// sequence number and IPv4 ID must follow the last.
bool GroCoalescer::canJoin(const Run& run, std::size_t next) {
  const Segment& first = segments_[run.first];
  const Segment& last = segments_[run.last];
  const Segment& s = segments_[next];
  // Only the last segment may be shorter, as the kernel cuts at multiples of one size: payloads of
  // 1400, 1400 and 600 join, and whatever follows the 600 is refused. The cast lets the sequence
  // number wrap, so 4294967000 plus 1400 bytes expects 1104.
  if (!s.joinable || s.headers != first.headers || s.payload > first.payload || last.payload != first.payload ||
      s.seq != static_cast<std::uint32_t>(last.seq + last.payload) || run.payload + s.payload + s.headers > maxIpPacket) {
    return false;
  }
  const std::uint8_t* a = packets_[run.first].data;
  const std::uint8_t* b = packets_[next].data;
  if (s.v6) {
    // Version, traffic class and flow label; next header and hop limit.
    if (std::memcmp(a, b, 4) != 0 || std::memcmp(a + 6, b + 6, 2) != 0) return false;
  } else {
    const std::uint8_t* l = packets_[run.last].data;
    const bool dontFragment = a[IPV4_FRAGMENT] & 0x40;
    // Version, header length and TOS; flags; TTL and protocol. Without DF
    // the IDs must count up, as the kernel would give them when it cuts
    // the run again.
    if (std::memcmp(a, b, 2) != 0 || a[IPV4_FRAGMENT] != b[IPV4_FRAGMENT] || std::memcmp(a + 8, b + 8, 2) != 0) {
      return false;
    }
    if (!dontFragment && load16(b + IPV4_ID) != static_cast<std::uint16_t>(load16(l + IPV4_ID) + 1)) return false;
  }
  // ACK number, header length and flags but PSH, window; then the options.
  const std::uint8_t* ta = a + first.ipHeader;
  const std::uint8_t* tb = b + s.ipHeader;
  if (std::memcmp(ta + TCP_ACK, tb + TCP_ACK, 5) != 0 || (ta[TCP_FLAGS] & ~TCP_PSH) != (tb[TCP_FLAGS] & ~TCP_PSH) ||
      std::memcmp(ta + 14, tb + 14, 2) != 0 ||
      std::memcmp(ta + TCP_HEADER_SIZE, tb + TCP_HEADER_SIZE, first.headers - first.ipHeader - TCP_HEADER_SIZE) != 0) {
    return false;
  }
  // Left to the end because it reads the whole segment. The first segment is checked too, since it
  // opened its run unchecked. A bad segment must stay out: the joined packet gets a new checksum,
  // which would hide the damage.
  return checksumValid(run.first) && checksumValid(next);
}

bool GroCoalescer::checksumValid(std::size_t i) {
  Segment& s = segments_[i];
  if (s.checksum == 0) {
    const std::uint8_t* ip = packets_[i].data;
    const std::size_t length = packets_[i].size - s.ipHeader;
    const std::uint64_t sum =
        checksumAdd(std::span(ip + s.ipHeader, length), pseudoHeaderSum(ip, IP_PROTOCOL_TCP, length));
    // Summed with its own checksum field included, an intact segment folds to 0xffff. The result
    // is kept, so a run's first segment is summed once however many segments try to join.
    s.checksum = checksumFold(sum) == 0xffff ? 1 : -1;
  }
  return s.checksum > 0;
}

void GroCoalescer::addWrite(const Run& run) {
  // The number of writes so far picks the slot in heads_, so this must run once per run, in order.
  std::uint8_t* head = heads_.data() + writes_.size() * maxHead;
  const Segment& first = segments_[run.first];
  const PacketRef& packet = packets_[run.first];
  VirtioNetHeader header;
  if (run.count == 1) {
    header.write(head);
    writes_.push_back({std::span(head, VirtioNetHeader::size), {}});
    pieces_.emplace_back(packet.data, packet.size);
    return;
  }
  header.flags = VirtioNetHeader::needsChecksum;
  header.gsoType = first.v6 ? VirtioNetHeader::gsoTcpV6 : VirtioNetHeader::gsoTcpV4;
  header.headerLength = static_cast<std::uint16_t>(first.headers);
  header.gsoSize = static_cast<std::uint16_t>(first.payload);
  header.checksumStart = static_cast<std::uint16_t>(first.ipHeader);
  header.checksumOffset = TCP_CHECKSUM_OFFSET;
  header.write(head);

  // The first segment's headers, for the whole run: its length, the last
  // segment's PSH, and in the checksum field the pseudo-header's sum, which
  // the kernel completes over the TCP header and payload.
  std::uint8_t* ip = head + VirtioNetHeader::size;
  std::memcpy(ip, packet.data, first.headers);
  // Headers of 52 bytes with payloads of 1400, 1400 and 600 give a length of 3452.
  setIpLength(ip, first.ipHeader, first.headers + run.payload);
  std::uint8_t* tcp = ip + first.ipHeader;
  tcp[TCP_FLAGS] |= segments_[run.last].flags & TCP_PSH;
  const std::size_t tcpLength = first.headers - first.ipHeader + run.payload;
  store16(tcp + TCP_CHECKSUM_OFFSET, checksumFold(pseudoHeaderSum(ip, IP_PROTOCOL_TCP, tcpLength)));
  writes_.push_back({std::span(head, VirtioNetHeader::size + first.headers), {}});
  // canJoin() made all header lengths equal, so the first segment's length finds the payload in
  // each.
  for (std::size_t i = run.first; i != none; i = nextInRun_[i]) {
    pieces_.emplace_back(packets_[i].data + first.headers, packets_[i].size - first.headers);
  }
}

}  // namespace wg
