// The UDP bind over loopback: both families on one port, batches, reopening
// with readers blocked, and close unblocking them.
#include "engine/conn/udp.hpp"
#include "tests/unit/loopback_udp_socket.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The descriptors hold raw pointers into this object's own buffers, so it must stay where it was
// built: in a copy they would still point at the original's buffers.
struct Receiver {
  std::array<std::array<std::uint8_t, 2048>, 8> buffers{};
  std::array<wg::Datagram, 8> datagrams{};
  Receiver() {
    for (std::size_t i = 0; i < datagrams.size(); ++i) datagrams[i] = {buffers[i].data(), buffers[i].size(), 0, {}, 0};
  }
};

// Joins host and port as "host:port", so an IPv6 host must come in brackets: "[::1]" and 820 give
// "[::1]:820". The parse result is dereferenced unchecked, so the host must be a literal address.
wg::Endpoint loopback(const std::string& host, std::uint16_t port) {
  return *wg::Endpoint::parse(host + ":" + std::to_string(port));
}

TEST(UdpBind, SendsAndReceivesBatchesOnBothFamiliesOfOnePort) {
  wg::UdpBind bind;
  Result<std::uint16_t> port = bind.open(0);
  ASSERT_TRUE(port.ok()) << port.error().text();
  EXPECT_EQ(bind.port(), *port);
  // The index picks the family that receive reads: 0 for IPv4, 1 for IPv6.
  for (auto [index, host] : {std::pair{std::size_t{0}, std::string("127.0.0.1")}, {std::size_t{1}, std::string("[::1]")}}) {
    // Different lengths (4, 2, 1) and first bytes let the checks below tell the three datagrams
    // apart and prove that their order was kept.
    std::uint8_t payloads[3][4] = {{1, 1, 1, 1}, {2, 2}, {3}};
    wg::Datagram out[3] = {{payloads[0], 4, 4, loopback(host, *port)},
                           {payloads[1], 2, 2, loopback(host, *port)},
                           {payloads[2], 1, 1, loopback(host, *port)}};
    ASSERT_FALSE(bind.send(out)) << host;
    // They may arrive coalesced (one segmented send, received whole).
    Receiver r;
    std::vector<wg::Datagram> got;
    // Counts filled slots and split datagrams separately, as one slot may hold several datagrams.
    // If the first receive returns the 4-byte and 2-byte ones in one slot, used is 1 and got has
    // 2, so the next receive starts at slot 1 and leaves slot 0 intact for the checks.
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
  wg::UdpBind bind, sender;
  Result<std::uint16_t> first = bind.open(0);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(sender.open(0).ok());
  // The reader notes the first byte of each datagram until receive fails.
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<std::uint8_t> seen;
  // The future from std::async waits for its thread when destroyed, so the reader has to end
  // before this test can return.
  auto reader = std::async(std::launch::async, [&] {
    Receiver r;
    for (;;) {
      Result<std::size_t> n = bind.receive(0, r.datagrams);
      if (!n.ok()) return;
      // Locked only after receive returns: a reader that held the mutex while blocked would keep
      // the waiting side from looking at what has been seen.
      std::lock_guard lock(mu);
      for (std::size_t i = 0; i < *n; ++i) seen.push_back(r.datagrams[i].data[0]);
      arrived.notify_all();
    }
  });
  // Sends one marked byte to the port and waits up to 5 s for the reader to note it. Marks are
  // never removed from seen, so each call needs a new one, or it would succeed on an earlier
  // arrival.
  auto reaches = [&](std::uint16_t port, std::uint8_t mark) {
    wg::Datagram datagram{&mark, 1, 1, loopback("127.0.0.1", port), 0};
    if (sender.send(std::span(&datagram, 1))) return false;
    std::unique_lock lock(mu);
    return arrived.wait_for(lock, 5s, [&] { return std::find(seen.begin(), seen.end(), mark) != seen.end(); });
  };
  // Outcomes are stored and checked after close. An assertion that returned here would leave the
  // future waiting for a reader that is still blocked.
  const bool readsFirst = reaches(*first, 1);
  Result<std::uint16_t> moved = bind.open(0);
  // The new port must differ from the first, otherwise mark 2 would not show that the reader moved
  // to other sockets.
  const bool readsMoved = moved.ok() && *moved != *first && reaches(*moved, 2);
  bind.close();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << "close must unblock the reader";
  EXPECT_TRUE(readsFirst) << "the reader receives on the first sockets";
  EXPECT_TRUE(readsMoved) << "the reader, blocked on the old sockets, receives on the new port";
  // Close is final: the same bind cannot be opened again.
  EXPECT_FALSE(bind.open(0).ok());
}

TEST(UdpBind, RefusesAPortInUseAndKeepsItsSocketsWhenARebindFails) {
  wg::UdpBind first, second;
  Result<std::uint16_t> port = first.open(0);
  ASSERT_TRUE(port.ok());
  EXPECT_FALSE(second.open(*port).ok());
  // A bind whose open failed reports port 0.
  EXPECT_EQ(second.port(), 0);

  Result<std::uint16_t> own = second.open(0);
  ASSERT_TRUE(own.ok());
  EXPECT_FALSE(second.open(*port).ok()) << "the port is taken";
  EXPECT_EQ(second.port(), *own) << "the old sockets stay";
  Result<std::uint16_t> again = second.open(*own);
  ASSERT_TRUE(again.ok()) << "the bound port again changes nothing";
  EXPECT_EQ(*again, *own);
  std::uint8_t byte = 7;
  wg::Datagram out{&byte, 1, 1, loopback("127.0.0.1", *own)};
  // The first bind sends to the second one's port, which shows that the second still receives
  // after the failed move and the repeated open.
  ASSERT_FALSE(first.send(std::span(&out, 1)));
  Receiver r;
  Result<std::size_t> n = second.receive(0, r.datagrams);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
}

TEST(UdpBind, ReportsTheAddressADatagramCameToAndAnswersFromIt) {
  wg::UdpBind bind;
  Result<std::uint16_t> port = bind.open(0);
  ASSERT_TRUE(port.ok());
  // 127.0.0.2 is ours too (all of 127/8 is), but not what routing picks.
  wg::test::LoopbackUdpSocket peer;
  peer.sendTo("127.0.0.2", *port);
  Receiver r;
  Result<std::size_t> n = bind.receive(0, r.datagrams);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 1u);
  // A received endpoint carries two addresses: the sender's, and as its source the local address
  // the datagram came to. Sending to that endpoint unchanged therefore answers from the same local
  // address.
  const wg::Endpoint from = r.datagrams[0].endpoint;
  ASSERT_TRUE(from.source().has_value());
  EXPECT_EQ(from.source()->text(), "127.0.0.2");

  // Answers leave from the address given; a batch whose datagrams differ
  // in source goes out as separate sends, each from its own.
  std::uint8_t payload[4][100] = {};
  wg::Endpoint to2 = from, to3 = from, routed = from;
  to3.setSource(*wg::IpAddress::parse("127.0.0.3"));
  routed.setSource(std::nullopt);
  wg::Datagram out[4] = {{payload[0], 100, 100, to2}, {payload[1], 100, 100, to2},
                         {payload[2], 100, 100, to3}, {payload[3], 100, 100, routed}};
  ASSERT_FALSE(bind.send(out));
  // The peer sees the sources in batch order, so splitting the batch by source must not reorder
  // it. The last datagram, without a source, leaves from 127.0.0.1.
  for (const char* expected : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.1"}) EXPECT_EQ(peer.nextSource(), expected);

  // IPv6 reports its address the same way.
  std::uint8_t byte = 1;
  wg::Datagram toSelf{&byte, 1, 1, loopback("[::1]", *port)};
  ASSERT_FALSE(bind.send(std::span(&toSelf, 1)));
  n = bind.receive(1, r.datagrams);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 1u);
  ASSERT_TRUE(r.datagrams[0].endpoint.source().has_value());
  EXPECT_EQ(r.datagrams[0].endpoint.source()->text(), "::1");
}

TEST(UdpBind, CountsTheDatagramsItDropsOnEitherDataPath) {
  wg::test::LoopbackUdpSocket peer;
  // The peer serves both passes. Each pass reads the one datagram that gets through, so the next
  // starts with nothing queued.
  for (wg::DataPath path : {wg::DataPath::native, wg::DataPath::portable}) {
    wg::UdpBind bind(path);
    ASSERT_TRUE(bind.open(0).ok());
    std::vector<std::uint8_t> large(70000), small(100);
    // Port 0 (EINVAL) and larger than any UDP datagram (EMSGSIZE); the
    // datagram after them still goes out.
    wg::Datagram out[3] = {{small.data(), small.size(), small.size(), loopback("127.0.0.1", 0)},
                           {large.data(), large.size(), large.size(), loopback("127.0.0.1", peer.port)},
                           {small.data(), small.size(), small.size(), loopback("127.0.0.1", peer.port)}};
    // Datagrams refused one by one are no error of the whole send; they show only in the drop
    // counts.
    ASSERT_FALSE(bind.send(out));
    EXPECT_EQ(peer.nextSize(), 100);
    // Taking the counts also resets them, so they must be read once and kept for the checks.
    const wg::SendDrops drops = bind.takeDrops();
    EXPECT_EQ(drops.refused, 2u);
    EXPECT_EQ(drops.noBuffer + drops.noSocket, 0u);
    EXPECT_FALSE(bind.takeDrops().any()) << "counted once";
  }
}

TEST(UdpBind, ASourceThatIsNotOursFailsAndTheSocketsStay) {
  wg::UdpBind bind;
  ASSERT_TRUE(bind.open(0).ok());
  wg::test::LoopbackUdpSocket peer;
  std::uint8_t byte = 1;
  wg::Endpoint to = loopback("127.0.0.1", peer.port);
  to.setSource(*wg::IpAddress::parse("192.0.2.1"));
  wg::Datagram out{&byte, 1, 1, to};
  Error err = bind.send(std::span(&out, 1));
  ASSERT_TRUE(err) << "192.0.2.1 is not ours";
  EXPECT_NE(err.code(), 0) << err.text();
  // Without a source the same bind still sends, so the failure above neither closed its sockets
  // nor left the bad source on them.
  wg::Datagram plain{&byte, 1, 1, loopback("127.0.0.1", peer.port)};
  EXPECT_FALSE(bind.send(std::span(&plain, 1)));
  EXPECT_EQ(peer.nextSource(), "127.0.0.1");
}

// Over IPv6 loopback (MTU 65536) a datagram of 65500 bytes leaves in
// fragments: a plain one arrives, one kept whole is refused and counted apart,
// and the socket fragments again after it.
TEST(UdpBind, ADatagramKeptWholeIsRefusedWhereItWouldFragment) {
  const int peer = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  // The port in the address is 0, so the system picks one, which getsockname then writes back for
  // the sends below.
  ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(peer, reinterpret_cast<sockaddr*>(&address), &length);
  // The third recv below expects nothing; without this 300 ms limit it would block forever.
  timeval limit{0, 300000};  // loopback delivers at once
  ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // With 8 bytes of UDP header and 40 of IPv6 header, 65500 becomes 65548, just over the MTU of
  // 65536 but still a valid UDP datagram.
  std::vector<std::uint8_t> large(65500), received(65536);
  for (wg::DataPath path : {wg::DataPath::native, wg::DataPath::portable}) {
    wg::UdpBind bind(path);
    ASSERT_TRUE(bind.open(0).ok());
    const wg::Endpoint to = loopback("[::1]", ntohs(address.sin6_port));
    // The trailing true on the second datagram asks for it to be kept whole; the others may
    // fragment.
    wg::Datagram out[3] = {{large.data(), large.size(), large.size(), to},
                           {large.data(), large.size(), large.size(), to, 0, true},
                           {large.data(), large.size(), large.size(), to}};
    // Sent in separate calls, so that the third shows whether the second left the socket refusing
    // fragments. Even the refused one returns no error.
    for (wg::Datagram& datagram : out) EXPECT_FALSE(bind.send(std::span(&datagram, 1)));
    EXPECT_EQ(::recv(peer, received.data(), received.size(), 0), 65500);
    EXPECT_EQ(::recv(peer, received.data(), received.size(), 0), 65500) << "fragmented again after the whole one";
    EXPECT_EQ(::recv(peer, received.data(), received.size(), 0), -1) << "the whole one was sent";
    const wg::SendDrops drops = bind.takeDrops();
    EXPECT_EQ(drops.wholeRefused, 1u);
    EXPECT_EQ(drops.refused + drops.noBuffer + drops.noSocket, 0u);
  }
  ::close(peer);
}

}  // namespace
