// The descriptor-backed TUN with virtio-net framing, over a datagram socket
// pair that plays the kernel's side.
#include "engine/tun/tun_fd.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/unit/segment_packets.hpp"

namespace wg {
namespace {

using testing::Bytes;

// Fixture that holds both ends of a datagram socket pair: the TUN under test adopts one, and the
// tests send and receive on the other as the kernel would. Each datagram carries one virtio-net
// header followed by one packet, so message boundaries keep frames apart.
class VirtioTun : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
    kernel_ = fds[1];
    Result<std::unique_ptr<Tun>> tun = FdTun::adopt(fds[0], "vt0", 1420, TunFraming::virtioNet);
    ASSERT_TRUE(tun.ok());
    tun_ = std::move(*tun);
  }
  // Closes only the kernel's end, as the other was handed to adopt. It also runs after a failed
  // SetUp, when kernel_ may still be -1 and close merely returns an error.
  void TearDown() override { ::close(kernel_); }

  // Header and packet are joined first because one send makes one datagram; two sends would arrive
  // as two frames.
  void kernelSends(const Bytes& header, const Bytes& packet) {
    Bytes framed = header;
    framed.insert(framed.end(), packet.begin(), packet.end());
    ASSERT_EQ(::send(kernel_, framed.data(), framed.size(), 0), static_cast<ssize_t>(framed.size()));
  }
  // Takes one datagram without waiting, so an empty result means nothing is queued. The buffer
  // exceeds 65535 bytes plus a 10-byte header, which avoids cutting a large frame short.
  Bytes kernelReceives() {
    Bytes buffer(70000);
    const ssize_t n = ::recv(kernel_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buffer;
  }
  // Reads one batch of at most `slots` packets.
  std::vector<Bytes> read(std::size_t slots) {
    std::vector<Bytes> storage(slots, Bytes(65535));
    std::vector<PacketRef> refs;
    for (Bytes& b : storage) refs.push_back({b.data(), b.size(), 0});
    Result<std::size_t> count = tun_->read(refs);
    EXPECT_TRUE(count.ok());
    std::vector<Bytes> out;
    // EXPECT_TRUE does not end the function, so the loop tests ok() again before it dereferences
    // count.
    for (std::size_t i = 0; count.ok() && i < *count; ++i) out.emplace_back(b(refs[i]));
    return out;
  }
  static Bytes b(const PacketRef& r) { return Bytes(r.data, r.data + r.size); }

  int kernel_ = -1;
  std::unique_ptr<Tun> tun_;
};

TEST_F(VirtioTun, CutsSuperPacketsAcrossReadsAndJoinsThemOnWrite) {
  const Bytes payload = testing::payloadOf(10 * 1380);
  Bytes super = testing::buildPacket({.flags = 0x18, .payload = payload});
  // Offset 36 is the checksum start 20 plus the checksum offset 16 given in the virtio header
  // below.
  testing::put16(super, 36, testing::referencePseudoSum(super));  // left for us to complete
  kernelSends(testing::virtioHeader(1, 1, 40, 1380, 20, 16), super);
  const Bytes ping = {0x45, 0, 0, 20, 0, 0, 0x40, 0, 64, 1, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1};
  kernelSends(Bytes(10, 0), ping);

  // Four slots per read: the super-packet's ten segments take three reads,
  // the last of which also has room for the packet behind it.
  std::vector<Bytes> segments;
  // Ten segments and the ping make 11 packets: 4, 4, then the last two segments with the ping.
  for (std::size_t expected : {4, 4, 3}) {
    std::vector<Bytes> batch = read(4);
    ASSERT_EQ(batch.size(), expected);
    segments.insert(segments.end(), batch.begin(), batch.end());
  }
  ASSERT_EQ(segments.back(), ping);
  segments.pop_back();
  Bytes joined;
  for (const Bytes& s : segments) {
    // 1380 payload bytes behind 40 bytes of IPv4 and TCP headers.
    EXPECT_EQ(s.size(), 1420u);
    EXPECT_TRUE(testing::checksumsValid(s));
    joined.insert(joined.end(), s.begin() + 40, s.end());
  }
  EXPECT_EQ(joined, payload);

  // Written back, the segments become one super-packet and the ping passes
  // behind an empty header.
  std::vector<Bytes> toWrite = segments;
  toWrite.push_back(ping);
  std::vector<PacketRef> refs;
  for (Bytes& p : toWrite) refs.push_back({p.data(), p.size(), p.size()});
  ASSERT_FALSE(tun_->write(refs));
  const Bytes first = kernelReceives();
  ASSERT_EQ(first.size(), 10 + super.size());
  const VirtioNetHeader header = VirtioNetHeader::read(first.data());
  EXPECT_EQ(header.gsoType, VirtioNetHeader::gsoTcpV4);
  EXPECT_EQ(header.gsoSize, 1380);
  // Payload starts at 50: the 10-byte virtio header, then 40 bytes of packet headers.
  EXPECT_EQ(Bytes(first.begin() + 50, first.end()), payload);
  Bytes second = kernelReceives();
  EXPECT_EQ(second, [&] { Bytes e(10, 0); e.insert(e.end(), ping.begin(), ping.end()); return e; }());
  EXPECT_TRUE(kernelReceives().empty());
}

TEST_F(VirtioTun, SkipsWhatItCannotCutAndReportsClose) {
  kernelSends(testing::virtioHeader(1, 3, 28, 1000, 20, 6), testing::buildPacket({.payload = testing::payloadOf(3000)}));
  kernelSends(Bytes(4, 0), {});  // shorter than a header
  const Bytes ping = {0x45, 0, 0, 20, 0, 0, 0x40, 0, 64, 1, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1};
  kernelSends(Bytes(10, 0), ping);
  // Neither earlier datagram may fail the read or take a slot, so the ping comes back alone.
  EXPECT_EQ(read(8), std::vector<Bytes>{ping});
  tun_->close();
  std::vector<Bytes> storage(1, Bytes(100));
  PacketRef ref{storage[0].data(), storage[0].size(), 0};
  EXPECT_FALSE(tun_->read(std::span(&ref, 1)).ok());
}

}  // namespace
}  // namespace wg
