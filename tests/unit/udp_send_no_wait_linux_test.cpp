// The one-datagram-per-call sender never waits: what finds no room is dropped
// and counted, as macOS drops a datagram with ENOBUFS. A loopback UDP socket
// never fills up on Linux (its datagrams leave its buffer at once), so the
// socket whose send would block is a TCP connection whose peer never reads:
// Linux ignores the datagram's address on a connected stream.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "engine/conn/udp.hpp"

namespace {

struct StalledStream {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int sender = ::socket(AF_INET, SOCK_STREAM, 0);
  int receiver = -1;

  StalledStream() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int small = 4096;
    ::setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    EXPECT_EQ(::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    receiver = ::accept(listener, nullptr, nullptr);
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  ~StalledStream() {
    ::close(receiver);
    ::close(sender);
    ::close(listener);
  }
};

TEST(SendSingly, DropsAndCountsWhatFindsNoRoomInsteadOfWaiting) {
  StalledStream stream;
  ASSERT_GE(stream.receiver, 0);
  std::vector<std::uint8_t> payload(1400, 0x5a);
  const wg::Endpoint peer = *wg::Endpoint::parse("127.0.0.1:9");
  std::vector<wg::Datagram> datagrams(1000, wg::Datagram{payload.data(), payload.size(), payload.size(), peer, 0});
  wg::SendState state;

  // 1.4 MB into buffers of a few KiB: a sender that waited would never return.
  EXPECT_EQ(wg::sendSingly(stream.sender, datagrams, state), long(datagrams.size())) << "every datagram handled";
  const std::uint64_t dropped = state.bufferDrops.load();
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, datagrams.size()) << "the first ones fit";
}

}  // namespace
