// The POSIX socket calls under the HTTP server that Asio does not make, with
// the macOS and Linux ways of keeping descriptors out of child programs.
#pragma once

#include <string_view>

#include "common/error.hpp"

namespace http {

// A listening TCP socket on "a.b.c.d:port" or "[ipv6]:port" (IPv6 only),
// close-on-exec, with kernel buffers of acceptedBufferBytes each way set
// before it listens, so that every connection it accepts has them from its
// first segment on: an answer the client does not read (or requests it
// sends faster than it reads) pin little kernel memory.
Result<int> openListenSocket(std::string_view address);
inline constexpr int acceptedBufferBytes = 32 * 1024;

// Readies an accepted connection: close-on-exec.
void prepareAccepted(int fd);

// Whether the peer of the connected socket `fd` has closed its side or
// reset the connection. Never waits; bytes it sent and nobody read yet do
// not count as its leaving.
bool peerLeft(int fd);

// Whether an accept failure passes (out of descriptors, buffers or memory, an
// aborted or failed connection), so that accepting again later may succeed.
bool acceptFailurePasses(int error);

}  // namespace http
