// The descriptor-backed TUN over a datagram socket pair standing in for the
// kernel's end: macOS's 4-byte protocol-family header in network byte order
// and Linux's packet information (flags, EtherType) on every packet both
// ways, Linux's bare packets, and close waking a reader.
#include "engine/tun/tun_fd.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <future>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The high half of the first byte is the IP version, 4 or 6. write() is given no family, so the
// packet itself is all it has to choose a header from. The packets also differ in length, 8 and 7
// bytes, so a mix-up shows.
const Bytes ipv4Packet = {0x45, 0, 0, 20, 1, 2, 3, 4};
const Bytes ipv6Packet = {0x60, 0, 0, 0, 9, 8, 7};

// Shifting gives network byte order whatever the host's own order: AF_INET, which is 2, becomes 0,
// 0, 0, 2.
Bytes familyHeader(int family) {
  const auto f = static_cast<std::uint32_t>(family);
  return {std::uint8_t(f >> 24), std::uint8_t(f >> 16), std::uint8_t(f >> 8), std::uint8_t(f)};
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A TUN on one end of a socket pair; the test plays the kernel on the other.
struct TunPair {
  std::unique_ptr<wg::Tun> tun;
  int kernel = -1;
  explicit TunPair(wg::TunFraming framing) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
    kernel = fds[1];
    auto adopted = wg::FdTun::adopt(fds[0], "utun7", 1420, framing);
    EXPECT_TRUE(adopted.ok());
    if (adopted.ok()) tun = std::move(*adopted);
  }
  ~TunPair() { ::close(kernel); }
  Bytes kernelReceives() {
    Bytes buffer(2048);
    ssize_t n = ::recv(kernel, buffer.data(), buffer.size(), MSG_DONTWAIT);
    buffer.resize(n < 0 ? 0 : std::size_t(n));
    return buffer;
  }
  void kernelSends(const Bytes& datagram) {
    ASSERT_EQ(::send(kernel, datagram.data(), datagram.size(), 0), ssize_t(datagram.size()));
  }
};

TEST(FdTun, FramesEveryPacketBothWaysAsItsHeaderSays) {
  struct Case {
    const char* name;
    wg::TunFraming framing;
    Bytes v4OnWire, v6OnWire;
  };
  const Case cases[] = {
      {"family header", wg::TunFraming::familyHeader, concat(familyHeader(AF_INET), ipv4Packet),
       concat(familyHeader(AF_INET6), ipv6Packet)},
      {"packet information", wg::TunFraming::packetInfo, concat({0, 0, 0x08, 0x00}, ipv4Packet),
       concat({0, 0, 0x86, 0xdd}, ipv6Packet)},
      {"bare", wg::TunFraming::none, ipv4Packet, ipv6Packet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunPair pair(c.framing);
    ASSERT_TRUE(pair.tun);
    Bytes v4 = ipv4Packet, v6 = ipv6Packet;
    const wg::PacketRef out[] = {{v4.data(), v4.size(), v4.size()}, {v6.data(), v6.size(), v6.size()}};
    ASSERT_FALSE(pair.tun->write(out));
    EXPECT_EQ(pair.kernelReceives(), c.v4OnWire);
    EXPECT_EQ(pair.kernelReceives(), c.v6OnWire);

    // Both queued packets come back in one read, without their headers.
    pair.kernelSends(c.v6OnWire);
    pair.kernelSends(c.v4OnWire);
    std::array<std::array<std::uint8_t, 64>, 4> storage{};
    std::array<wg::PacketRef, 4> in;
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = {storage[i].data(), storage[i].size(), 0};
    Result<std::size_t> n = pair.tun->read(in);
    ASSERT_TRUE(n.ok()) << n.error().text();
    ASSERT_EQ(*n, 2u);
    EXPECT_EQ(Bytes(in[0].data, in[0].data + in[0].size), ipv6Packet);
    EXPECT_EQ(Bytes(in[1].data, in[1].data + in[1].size), ipv4Packet);
  }
}

TEST(FdTun, CloseWakesABlockedReaderAndLaterCallsFail) {
  TunPair pair(wg::TunFraming::familyHeader);
  ASSERT_TRUE(pair.tun);
  std::array<std::uint8_t, 64> storage{};
  wg::PacketRef packet{storage.data(), storage.size(), 0};
  auto reader = std::async(std::launch::async, [&] { return pair.tun->read(std::span(&packet, 1)); });
  EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout) << "nothing to read yet";
  pair.tun->close();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(reader.get().ok());
  Bytes v4 = ipv4Packet;
  const wg::PacketRef out{v4.data(), v4.size(), v4.size()};
  EXPECT_TRUE(pair.tun->write(std::span(&out, 1)));
  pair.tun->close();  // idempotent
}

}  // namespace
