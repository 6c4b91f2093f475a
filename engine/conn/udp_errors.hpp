// How the batch calls judge a failed send, shared by the portable and the
// Linux code.
#pragma once

#include <cerrno>

#include "engine/conn/udp.hpp"

namespace wg {

// A datagram refused for itself (too large, bad address) or dropped for want
// of buffers: skip it and go on, as a lost packet.
inline bool datagramOwnFault(int error) {
  return error == EMSGSIZE || error == EINVAL || error == EAFNOSUPPORT || error == ENOBUFS;
}

// No room for the datagram just now: the interface's queue (ENOBUFS, macOS)
// or, for a send that must not wait, the socket's buffer.
inline bool noBufferSpace(int error) { return error == ENOBUFS || error == EAGAIN || error == EWOULDBLOCK; }

// Counts `count` datagrams dropped for their own fault `error`, or for want
// of room.
inline void countDropped(SendState& state, int error, std::uint64_t count) {
  (noBufferSpace(error) ? state.bufferDrops : state.refusedDrops).fetch_add(count, std::memory_order_relaxed);
}

// A send from a chosen source refused, likely because that address is no
// longer ours: not the datagram's fault, and the caller must know.
inline bool sourceRefused(const Datagram& datagram, int error) {
  return datagram.endpoint.source() && (error == EINVAL || error == EADDRNOTAVAIL);
}

}  // namespace wg
