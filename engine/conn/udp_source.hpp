// The local address of UDP datagrams, through control messages: which of our
// addresses a datagram arrived at, and which one a datagram leaves from. The
// sockets are bound to the wildcard address, so on a host with several
// addresses only this keeps replies coming from the address a peer wrote to.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <optional>

#include "engine/base/ip.hpp"

namespace wg {

// Control bytes that one source or destination address (with the arrival
// interface) needs at most.
constexpr std::size_t sourceControlBytes = 128;

// Asks the system to report, for each datagram received on `fd` (a socket of
// `family`), the local address it arrived at. Best effort: without it
// datagrams simply come without one.
void enableSourceReporting(int fd, IpFamily family);

// Sets the endpoint's source to the local address a received datagram
// arrived at, and the interface it arrived on, from the control messages in
// `header`; no source when the system did not say.
void setArrival(Endpoint& endpoint, const msghdr& header);

// Writes, `offset` bytes into header.msg_control, the control message that
// makes a datagram to `to` leave from its source and by its sending
// interface, and returns the offset after it; `offset` itself when it has
// neither. The caller leaves sourceControlBytes room there.
std::size_t writeSourceControl(msghdr& header, std::size_t offset, const Endpoint& to);

}  // namespace wg
