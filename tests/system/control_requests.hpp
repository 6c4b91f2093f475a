// What system tests send to the helper's control port, and what they read
// of the helper's process while it serves.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/raw_http.hpp"

namespace systemtest {

// The answer body of a helper with no tunnel.
inline const std::string kIdle = "{\"up\":false,\"version\":\"2026.12.7\"}\n";

// A request to 127.0.0.1:51829 carrying `token` and `body`.
inline std::string controlRequest(const std::string& method, const std::string& path, const std::string& token,
                                  const std::string& body = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:51829\r\nx-velmo-helper-token: " + token +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The answer to `bytes` sent on the new connection `fd`, within 30 s, long
// enough for the slowest change; throws when none comes.
inline rawhttp::Response answerTo(int fd, const std::string& bytes) {
  auto r = rawhttp::Connection(fd).exchange(bytes, std::chrono::seconds(30));
  if (!r) throw std::runtime_error("no answer to " + bytes.substr(0, bytes.find('\r')));
  return *r;
}

// A tunnel request that routes `routes` to a peer that is not there:
// bringing it up needs no answer from it.
inline std::string tunnelToAbsentPeer(const std::vector<std::string>& routes) {
  nlohmann::json body = {
      {"privateKey", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
      {"address", "10.98.0.2/24"},
      {"mtu", 1420},
      {"peer",
       {{"publicKey", "4OHi4+Tl5ufo6err7O3u7/Dx8vP09fb3+Pn6+/z9/v8="},
        {"endpoint", "10.97.0.1:51820"},
        {"allowedIPs", routes},
        {"keepalive", 25}}},
  };
  return body.dump();
}

// A number from /proc/<pid>/status ("VmRSS" in KiB, "Threads"); -1 when absent.
inline long procStatus(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Raises this test process's soft descriptor limit to `wanted` (at most the
// hard limit), for the connections it holds itself.
inline void allowDescriptors(rlim_t wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, wanted));
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace systemtest
