// A plain IPv4 UDP socket on 127.0.0.1, on a port the system picks, for
// engine tests that need a peer outside the engine. Reads wait 5 s at most.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace wg::test {

struct LoopbackUdpSocket {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::uint16_t port = 0;

  LoopbackUdpSocket() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~LoopbackUdpSocket() { ::close(fd); }
  LoopbackUdpSocket(const LoopbackUdpSocket&) = delete;
  LoopbackUdpSocket& operator=(const LoopbackUdpSocket&) = delete;

  // The size of the next datagram, -1 after 5 s.
  ssize_t nextSize() {
    sockaddr_in source{};
    return receive(source);
  }
  // The source address of the next datagram, or "" after 5 s.
  std::string nextSource() {
    sockaddr_in source{};
    if (receive(source) < 0) return "";
    char text[INET_ADDRSTRLEN];
    return ::inet_ntop(AF_INET, &source.sin_addr, text, sizeof text);
  }
  void sendTo(const std::string& host, std::uint16_t to) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(to);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    ASSERT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address), 1);
  }

 private:
  ssize_t receive(sockaddr_in& source) {
    std::uint8_t buffer[2048];
    socklen_t length = sizeof source;
    return ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&source), &length);
  }
};

}  // namespace wg::test
