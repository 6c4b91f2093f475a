// Segmented UDP sends (GSO) that the kernel refuses for their size: the group
// goes out again one datagram each, nothing twice and nothing lost, later
// groups of that size go apart at once, smaller ones stay segmented, and a
// refusal is never reported as a failed send. Runs against a fake socket.
#include <gtest/gtest.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/conn/udp.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace {

// The fake socket: refuses segmented messages whose segments exceed
// `pathMtu` with `refusal`, and records what it sends.
struct FakeSocket {
  std::size_t pathMtu = 1450;
  int refusal = EMSGSIZE;
  int refusals = 0;
  std::vector<std::uint8_t> sent;     // first byte of each datagram, in order
  std::vector<std::size_t> messages;  // datagrams per message that went out
};
FakeSocket fake;

std::size_t segmentSizeOf(const msghdr& header) {
  if (!header.msg_control) return 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&header), c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT) {
      std::uint16_t size;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      return size;
    }
  }
  return 0;
}

int fakeSendMessages(int, mmsghdr* messages, unsigned count, int) {
  for (unsigned m = 0; m < count; ++m) {
    const msghdr& header = messages[m].msg_hdr;
    if (segmentSizeOf(header) > fake.pathMtu) {
      if (m > 0) return int(m);
      ++fake.refusals;
      errno = fake.refusal;
      return -1;
    }
    for (std::size_t i = 0; i < header.msg_iovlen; ++i) fake.sent.push_back(*static_cast<std::uint8_t*>(header.msg_iov[i].iov_base));
    fake.messages.push_back(header.msg_iovlen);
  }
  return int(count);
}

// `count` datagrams of `size` bytes to one peer, from a chosen source,
// numbered from `first` in their first byte.
struct Batch {
  std::vector<std::vector<std::uint8_t>> payloads;
  std::vector<wg::Datagram> datagrams;
  Batch(std::size_t count, std::size_t size, std::uint8_t first, const char* to = "192.0.2.7:51820") {
    wg::Endpoint peer = *wg::Endpoint::parse(to);
    peer.setSource(*wg::IpAddress::parse("192.0.2.1"), 3);
    for (std::size_t i = 0; i < count; ++i) payloads.emplace_back(size, std::uint8_t(first + i));
    for (auto& payload : payloads) datagrams.push_back({payload.data(), size, size, peer, 0});
  }
};

std::vector<std::uint8_t> numbered(std::uint8_t first, std::size_t count) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(std::uint8_t(first + i));
  return out;
}

TEST(UdpSegmentFallback, ARefusedGroupGoesOutApartOnceAndLaterGroupsOfItsSizeAtOnce) {
  // EMSGSIZE on recent kernels, EINVAL on 6.1; the datagrams carry a source,
  // which an EINVAL must not be blamed on.
  for (int refusal : {EMSGSIZE, EINVAL}) {
    SCOPED_TRACE(refusal);
    fake = FakeSocket{};
    fake.refusal = refusal;
    wg::SendState state;
    Batch large(10, 1480, 0);
    ASSERT_EQ(wg::sendBatch(-1, large.datagrams, state, fakeSendMessages), 10);
    EXPECT_EQ(fake.sent, numbered(0, 10)) << "each datagram once, in order";
    EXPECT_EQ(fake.refusals, 1);
    EXPECT_EQ(fake.messages, std::vector<std::size_t>(10, 1)) << "one datagram per message";

    Batch again(5, 1480, 10);
    ASSERT_EQ(wg::sendBatch(-1, again.datagrams, state, fakeSendMessages), 5);
    EXPECT_EQ(fake.refusals, 1) << "the size that failed is not tried again";
    EXPECT_EQ(fake.sent, numbered(0, 15));

    fake.messages.clear();
    Batch small(4, 1000, 15);
    ASSERT_EQ(wg::sendBatch(-1, small.datagrams, state, fakeSendMessages), 4);
    EXPECT_EQ(fake.messages, std::vector<std::size_t>{4}) << "datagrams that fit still go segmented";
    EXPECT_EQ(fake.sent, numbered(0, 19));
  }
}

TEST(UdpSegmentFallback, AFailureThatIsNotTheDatagramsOwnStopsAndSaysHowManyWentOut) {
  fake = FakeSocket{};
  fake.refusal = ENETUNREACH;  // not a matter of size: the caller must hear of it
  wg::SendState state;
  Batch batch(1, 100, 0, "192.0.2.8:51820");
  Batch large(3, 1480, 1);
  batch.datagrams.insert(batch.datagrams.end(), large.datagrams.begin(), large.datagrams.end());
  EXPECT_EQ(wg::sendBatch(-1, batch.datagrams, state, fakeSendMessages), 1);
  EXPECT_EQ(errno, ENETUNREACH);
  EXPECT_EQ(fake.sent, numbered(0, 1));
}

}  // namespace
