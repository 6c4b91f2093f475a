// The configuration protocol's socket front end: a Unix stream socket named
// after the interface, on which `wg` and similar tools send one request per
// connection ("get=1" or "set=1" and its key=value lines, ended by an empty
// line) and read the answer (get's text, then "errno=N" and an empty line).
// An unknown operation closes the connection without an answer.
//
// Clients are served one after another on a thread of the server's own, and
// none can hold it for long: a client that sends nothing for a while, or
// takes too long in all, is dropped, and so is a get request or a line longer
// than a size limit. A set is parsed as it is read, and what it may name is
// bounded (uapi::maxPeers, uapi::maxAllowedIps), not its bytes
// (country-sized allowed-IP lists are a real use): only its time bounds
// that.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/error.hpp"
#include "engine/logger.hpp"
#include "engine/base/wakeup.hpp"

namespace wg {

class Device;

// Where the standard tools look for the sockets.
inline constexpr const char* uapiSocketFolder = "/var/run/wireguard";

struct UapiSocketOptions {
  // Answers set=1 with errno=-1 (EPERM) as soon as it has read that line,
  // and changes nothing.
  bool readOnly = false;
  // The socket is <folder>/<interface>.sock.
  std::string folder = uapiSocketFolder;
  // The longest a client may keep us waiting for its next bytes, or take to
  // read its answer.
  std::chrono::milliseconds clientTimeLimit{5000};
  // The most one client may take, from accept to the end of its answer:
  // enough for a set of a few hundred thousand lines.
  std::chrono::milliseconds clientTotalLimit{120000};
  // The longest get request, and the longest line of a set; a longer one is
  // dropped unanswered.
  size_t maxRequestBytes = 1 << 20;
};

class UapiSocket {
 public:
  // Serves `device` (which must outlive the server) at
  // <folder>/<interfaceName>.sock. Creates the folder with mode 0755 when it
  // is missing; an existing one must be a real folder of this user's that no
  // one else may write to. A stale socket of that name is replaced; one that
  // another process still serves, or any other file there, is an error. The socket is mode 0600. Failures of the serving
  // thread go to `logger`.
  static Result<std::unique_ptr<UapiSocket>> open(Device& device, const std::string& interfaceName,
                                                  const UapiSocketOptions& options, Logger logger);

  // Stops serving (a client in progress is cut off) and removes the socket
  // file, unless something else has taken its name since.
  ~UapiSocket();
  UapiSocket(const UapiSocket&) = delete;
  UapiSocket& operator=(const UapiSocket&) = delete;

  const std::string& path() const { return path_; }

 private:
  UapiSocket(Device& device, int listenFd, std::string path, ino_t inode, const UapiSocketOptions& options,
             Logger logger);
  void serve();
  void serveClient(int fd);

  Device& device_;
  int listenFd_;
  std::string path_;
  ino_t inode_;  // of the socket file we bound, to remove only our own
  UapiSocketOptions options_;
  Logger logger_;
  Wakeup stop_;
  std::thread thread_;
};

}  // namespace wg
