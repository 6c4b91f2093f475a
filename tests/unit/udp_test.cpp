// The UDP bind over loopback: both families on one port, batches, reopening
// with readers blocked, and close unblocking them.
#include "engine/udp.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct Receiver {
  std::array<std::array<std::uint8_t, 2048>, 8> buffers{};
  std::array<wg::Datagram, 8> datagrams{};
  Receiver() {
    for (std::size_t i = 0; i < datagrams.size(); ++i) datagrams[i] = {buffers[i].data(), buffers[i].size(), 0, {}, 0};
  }
};

wg::Endpoint loopback(const std::string& host, std::uint16_t port) {
  return *wg::Endpoint::parse(host + ":" + std::to_string(port));
}

TEST(UdpBind, SendsAndReceivesBatchesOnBothFamiliesOfOnePort) {
  wg::UdpBind bind;
  Result<std::uint16_t> port = bind.open(0);
  ASSERT_TRUE(port.ok()) << port.error().text();
  EXPECT_EQ(bind.port(), *port);
  for (auto [index, host] : {std::pair{std::size_t{0}, std::string("127.0.0.1")}, {std::size_t{1}, std::string("[::1]")}}) {
    std::uint8_t payloads[3][4] = {{1, 1, 1, 1}, {2, 2}, {3}};
    wg::Datagram out[3] = {{payloads[0], 4, 4, loopback(host, *port)},
                           {payloads[1], 2, 2, loopback(host, *port)},
                           {payloads[2], 1, 1, loopback(host, *port)}};
    ASSERT_FALSE(bind.send(out)) << host;
    // They may arrive coalesced (one segmented send, received whole).
    Receiver r;
    std::vector<wg::Datagram> got;
    for (std::size_t used = 0; got.size() < 3 && used < r.datagrams.size();) {
      Result<std::size_t> n = bind.receive(index, std::span(r.datagrams).subspan(used));
      ASSERT_TRUE(n.ok()) << host;
      for (std::size_t i = used; i < used + *n; ++i) wg::splitSegments(r.datagrams[i], got);
      used += *n;
    }
    ASSERT_EQ(got.size(), 3u) << host;
    EXPECT_EQ(got[0].size, 4u);
    EXPECT_EQ(got[1].size, 2u);
    EXPECT_EQ(got[1].data[0], 2);
    EXPECT_EQ(got[2].size, 1u);
    EXPECT_EQ(got[2].data[0], 3);
    EXPECT_EQ(got[0].endpoint, loopback(host, *port)) << "source is our own socket";
  }
}

TEST(UdpBind, ReopeningMovesBlockedReadersAndCloseStopsThem) {
  wg::UdpBind bind;
  ASSERT_TRUE(bind.open(0).ok());
  Receiver r;
  auto reader = std::async(std::launch::async, [&] {
    int reopened = 0;
    for (;;) {
      Result<std::size_t> n = bind.receive(0, r.datagrams);
      if (!n.ok()) return reopened;
      if (*n == 0) ++reopened;
    }
  });
  std::this_thread::sleep_for(50ms);
  Result<std::uint16_t> moved = bind.open(0);
  ASSERT_TRUE(moved.ok());
  std::this_thread::sleep_for(50ms);
  bind.close();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << "close must unblock the reader";
  EXPECT_GE(reader.get(), 1);
  EXPECT_FALSE(bind.open(0).ok());
}

TEST(UdpBind, RefusesAPortInUse) {
  wg::UdpBind first, second;
  Result<std::uint16_t> port = first.open(0);
  ASSERT_TRUE(port.ok());
  EXPECT_FALSE(second.open(*port).ok());
}

}  // namespace
