// The names an app may dial for the helper belong to the helper: while it
// runs, no other account can listen on port 51829 of either loopback
// address, and it serves both alike. Without IPv6 loopback it serves IPv4
// alone and says so once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/raw_http.hpp"
#include "tests/system/control_requests.hpp"
#include "tests/system/netns.hpp"
#include "tests/system/wireguard_peer.hpp"

using systemtest::kIdle;
using systemtest::NetNamespace;
using systemtest::TempFile;

namespace {

constexpr const char* kToken = "9d8c7b6a5f4e3d2c1b0a9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b2a1f0e9d8c";
constexpr uid_t kNobody = 65534;

// One address to try, with `text` used only in failure messages. The storage is large enough for
// either family, so `size` carries the length that bind needs for the family in use.
struct Address {
  const char* text;
  sockaddr_storage storage{};
  socklen_t size = 0;
};

Address address(const char* text, int family, const char* ip) {
  Address a{text};
  // The real structure is written into the shared storage. The port goes in network byte order,
  // and `ip` must be a numeric address of the given family, because inet_pton looks up no names.
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(a.storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(51829);
    inet_pton(AF_INET, ip, &v4.sin_addr);
    a.size = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(a.storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(51829);
    inet_pton(AF_INET6, ip, &v6.sin6_addr);
    a.size = sizeof v6;
  }
  return a;
}

// The errno of binding `at` (with SO_REUSEADDR, as a squatter would) as the
// user nobody in namespace `ns`; 0 when the bind succeeds.
int bindAsNobody(const NetNamespace& ns, const Address& at) {
  std::string path = "/var/run/netns/" + ns.name();
  // Joining a namespace and giving up root happen in a child, so the test keeps its own of both.
  // The child leaves only through _exit, which runs none of the test's destructors or exit
  // handlers.
  pid_t child = fork();
  if (child == 0) {
    int nsFd = open(path.c_str(), O_RDONLY);
    if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0) _exit(100);
    // The user id goes last: once it is no longer root, the kernel would refuse to change the
    // groups. Joining the namespace above needs root as well.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(101);
    int fd = socket(at.storage.ss_family, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The exit status carries the errno back to the parent. A failed preparation gives 100 or 101,
    // which matches neither of the values the tests expect, 0 and EADDRINUSE.
    _exit(bind(fd, reinterpret_cast<const sockaddr*>(&at.storage), at.size) == 0 ? 0 : errno);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string statusRequest(const std::string& host) {
  return "GET /status HTTP/1.1\r\nHost: " + host + "\r\nx-velmo-helper-token: " + kToken + "\r\n\r\n";
}

}  // namespace

TEST(LoopbackNames, BothBelongToTheHelperAndServeAlike) {
  NetNamespace ns("names");
  TempFile token(kToken);
  const Address squatted[] = {
      address("127.0.0.1:51829", AF_INET, "127.0.0.1"),
      address("[::1]:51829", AF_INET6, "::1"),
      address("0.0.0.0:51829", AF_INET, "0.0.0.0"),
      address("[::]:51829", AF_INET6, "::"),
  };
  // Shows that nobody can bind all four addresses beforehand, so a later EADDRINUSE comes from the
  // helper. Each child's socket closes when it exits and leaves the address free for the next one.
  for (const Address& at : squatted) EXPECT_EQ(bindAsNobody(ns, at), 0) << at.text << ": free before the helper";

  systemtest::Daemon daemon(ns, token.path());
  for (const Address& at : squatted) {
    EXPECT_EQ(bindAsNobody(ns, at), EADDRINUSE) << at.text << ": " << std::strerror(bindAsNobody(ns, at));
  }
  // Both requests travel over the IPv6 loopback; only the Host header differs.
  for (const std::string host : {"localhost:51829", "127.0.0.1:51829"}) {
    auto r = rawhttp::Connection(ns.connectIPv6(51829)).exchange(statusRequest(host));
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->status, 200) << host;
    EXPECT_EQ(r->body, kIdle) << host;
  }
  auto refused = rawhttp::Connection(ns.connectIPv6(51829)).exchange(statusRequest("[::1]:51829"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403) << "the guard is the same on both";
  EXPECT_EQ(daemon.process().err().find("IPv6"), std::string::npos) << daemon.process().err();
}

TEST(LoopbackNames, WithoutIPv6LoopbackTheHelperServesIPv4AloneAndSaysSoOnce) {
  NetNamespace ns("noipv6");
  TempFile token(kToken);
  // Has to come before the daemon starts, so that ::1 is already gone from this namespace when the
  // helper tries to listen on it.
  ASSERT_EQ(systemtest::runIn(ns, {"sysctl", "-q", "-w", "net.ipv6.conf.lo.disable_ipv6=1"}).status, 0);
  systemtest::Daemon daemon(ns, token.path());
  auto r = rawhttp::Connection(ns.connect(51829)).exchange(statusRequest("localhost:51829"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, kIdle);
  const std::string said =
      "no IPv6 loopback (listen tcp [::1]:51829: bind: cannot assign requested address); serving on "
      "127.0.0.1:51829 alone\n";
  std::string log = daemon.process().err();
  ASSERT_NE(log.find(said), std::string::npos) << log;
  // The first and the last occurrence are at the same position only when the message was written
  // once.
  EXPECT_EQ(log.find(said), log.rfind(said));
}
