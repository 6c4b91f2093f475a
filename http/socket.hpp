// The POSIX socket calls under the HTTP server that Asio does not make, with
// the macOS and Linux ways of keeping descriptors out of child programs.
#pragma once

#include <string_view>

#include "common/error.hpp"

namespace http {

// A listening TCP socket on "a.b.c.d:port", close-on-exec.
Result<int> openListenSocket(std::string_view address);

// Readies an accepted connection: close-on-exec, and kernel buffers of
// acceptedBufferBytes each way, so that an answer the client does not read
// (or requests it sends faster than it reads) pin little kernel memory.
void prepareAccepted(int fd);
inline constexpr int acceptedBufferBytes = 32 * 1024;

// Whether an accept failure passes (out of descriptors, buffers or memory, an
// aborted or failed connection), so that accepting again later may succeed.
bool acceptFailurePasses(int error);

}  // namespace http
