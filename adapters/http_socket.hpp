// The POSIX socket calls under the HTTP server, with the macOS and Linux ways
// of keeping descriptors out of child programs and of avoiding SIGPIPE.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace http {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A listening TCP socket on "a.b.c.d:port", close-on-exec.
Result<int> openListenSocket(std::string_view address);

// Accepts one connection: a close-on-exec descriptor on which writes to a
// closed peer fail instead of raising SIGPIPE. -1 with errno on failure.
int acceptConnection(int listenFd);

// Whether an accept failure passes (out of descriptors, buffers or memory, an
// aborted or failed connection), so that accepting again later may succeed.
bool acceptFailurePasses(int error);

enum class ReadOutcome { data, closed, timedOut, failed };

// Appends what arrives on `fd` to `into`, waiting until `deadline`, or as
// long as it takes when there is none.
ReadOutcome readSome(int fd, std::string& into, Deadline deadline);

// Sends all of `bytes`; false when the connection failed or the peer took
// nothing for `stall`.
bool sendAll(int fd, std::string_view bytes, std::chrono::milliseconds stall);

// Ends the connection: sends the end of the stream, then reads and drops what
// the client still sends (a request refused part-way) for up to `linger` or
// `maxBytes`, and closes. Closing with unread input would reset the connection
// and could destroy the last answer before the client reads it.
void closeLingering(int fd, std::chrono::milliseconds linger, std::size_t maxBytes);

}  // namespace http
