// Joining the TCP segments the tunnel delivers into super-packets for an
// offloading TUN, so the kernel takes a run of segments in one write and
// walks its stack once for all of them.
//
// Segments join when they continue one another in one flow: same addresses
// and ports, same IP header fields (no IPv4 options or fragments, no IPv6
// extension headers), same TCP options, ACK number and window, only ACK
// (and PSH on the last) set, contiguous sequence numbers, equal payload sizes
// but for a shorter last one, valid checksums, and 64 KiB at most. A PSH ends
// the run. Everything else goes to the kernel unchanged, behind an empty
// virtio-net header. Per flow the order is kept; a run is written where its
// first segment was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/base/packet.hpp"

namespace wg {

class GroCoalescer {
 public:
  // One write to the TUN: `head` (the virtio-net header and, for a joined
  // run, the first segment's IP and TCP headers rewritten for the whole
  // run) followed by `pieces` in order.
  struct Write {
    std::span<const std::uint8_t> head;
    std::span<const std::span<const std::uint8_t>> pieces;
  };

  // Plans the writes for `packets`. The result points into `packets` and into
  // this object; it stays valid until the next call. Not thread-safe.
  std::span<const Write> plan(std::span<const PacketRef> packets);

  // The most segments in one run.
  static constexpr std::size_t maxSegments = 64;

 private:
  // What planning needs to know of one packet.
  struct Segment {
    bool tcp = false;       // a TCP segment whose flow is known
    bool joinable = false;  // may be part of a run
    bool v6 = false;
    int checksum = 0;       // 0 not checked yet, 1 valid, -1 invalid
    std::size_t ipHeader = 0;
    std::size_t headers = 0;  // IP and TCP headers
    std::size_t payload = 0;
    std::uint32_t seq = 0;
    std::uint8_t flags = 0;
  };
  struct Run {
    std::size_t first;
    std::size_t last;
    std::size_t count;
    std::size_t payload;  // bytes of payload in all segments
  };

  bool sameFlow(std::size_t a, std::size_t b) const;
  bool canJoin(const Run& run, std::size_t next);
  bool checksumValid(std::size_t i);
  void addWrite(const Run& run);

  std::span<const PacketRef> packets_;
  std::vector<Segment> segments_;
  std::vector<Run> runs_;
  std::vector<std::size_t> runOf_;       // per packet: its run, or none
  std::vector<std::size_t> nextInRun_;   // per packet: the next segment of its run, or none
  std::vector<std::size_t> scratchOpen_;  // runs that may still grow
  std::vector<std::uint8_t> heads_;
  std::vector<std::span<const std::uint8_t>> pieces_;
  std::vector<Write> writes_;
};

}  // namespace wg
