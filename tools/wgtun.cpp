// wgtun: one WireGuard device on a Linux TUN interface, for tests and the
// throughput lab.
//
//   wgtun [NAME [MTU]]     (defaults: wg%d 1420)
//
// Reads set text (the configuration protocol's key=value lines) from standard
// input up to an empty line or end of input, applies it, brings the device up,
// prints the interface name and runs until SIGINT or SIGTERM. It also serves
// the configuration protocol on /var/run/wireguard/NAME.sock (owner only), so
// `wg show` and `wg set` work against it. Addresses are the caller's (ip(8)).
// Environment: WGTUN_VERBOSE=1 logs verbose lines; WGTUN_CRYPTO_HELPERS=N sets
// the number of crypto helper threads (default: one per core beyond the first).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "engine/device.hpp"
#include "engine/tun.hpp"
#include "engine/udp.hpp"

namespace {

// Errors always go to standard error; verbose lines only with WGTUN_VERBOSE set.
wg::Logger stderrLogger() {
  wg::Logger::Sink verbose;
  if (std::getenv("WGTUN_VERBOSE")) {
    verbose = [](const std::string& line) { std::fprintf(stderr, "wgtun: %s\n", line.c_str()); };
  }
  return wg::Logger(verbose, [](const std::string& line) { std::fprintf(stderr, "wgtun: error: %s\n", line.c_str()); });
}

std::string readSetText(std::istream& in) {
  std::string text, line;
  while (std::getline(in, line) && !line.empty()) text += line + "\n";
  return text;
}

// One configuration-protocol exchange on a connected UAPI client.
void serveClient(int fd, wg::Device& device) {
  FILE* stream = fdopen(fd, "r+");
  if (!stream) {
    close(fd);
    return;
  }
  char* buffer = nullptr;
  size_t size = 0;
  std::string op, body;
  while (getline(&buffer, &size, stream) > 0) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (op.empty()) {
      op = line;
    } else if (line.empty()) {
      break;
    } else {
      body += line + "\n";
    }
    if (op != "set=1" && op != "get=1") break;  // the reference closes on unknown operations
  }
  free(buffer);
  if (op == "get=1") {
    std::fprintf(stream, "%serrno=0\n\n", device.ipcGet().c_str());
  } else if (op == "set=1") {
    wg::IpcResult result = device.ipcSet(body);
    std::fprintf(stream, "errno=%d\n\n", result.errnoValue);
  }
  fclose(stream);
}

int listenUapi(const std::string& name) {
  mkdir("/var/run/wireguard", 0755);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = "/var/run/wireguard/" + name + ".sock";
  if (path.size() >= sizeof address.sun_path) return -1;
  std::strcpy(address.sun_path, path.c_str());
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  mode_t old = umask(077);
  bool ok = fd >= 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 8) == 0;
  umask(old);
  if (!ok) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = argc > 1 ? argv[1] : "wg%d";
  const int mtu = argc > 2 ? std::atoi(argv[2]) : 1420;
  if (mtu < 576 || mtu > 65535) {
    std::fprintf(stderr, "usage: wgtun [NAME [MTU]]\n");
    return 2;
  }
  // Signals are taken by sigwait below; every thread inherits the block.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Result<std::unique_ptr<wg::Tun>> tun = wg::createTun(name, mtu);
  if (!tun.ok()) {
    std::fprintf(stderr, "wgtun: %s\n", tun.error().text().c_str());
    return 1;
  }
  const std::string actualName = (*tun)->name();
  wg::DeviceOptions options;
  if (const char* helpers = std::getenv("WGTUN_CRYPTO_HELPERS")) options.cryptoHelpers = unsigned(std::atoi(helpers));
  wg::Device device(std::move(*tun), std::make_unique<wg::UdpBind>(), stderrLogger(), options);
  wg::IpcResult set = device.ipcSet(readSetText(std::cin));
  if (set.errnoValue != 0) {
    std::fprintf(stderr, "wgtun: configuration refused (errno %d): %s\n", set.errnoValue, set.message.c_str());
    device.close();
    return 1;
  }
  if (Error err = device.up()) {
    std::fprintf(stderr, "wgtun: %s\n", err.text().c_str());
    device.close();
    return 1;
  }
  std::printf("%s\n", actualName.c_str());
  std::fflush(stdout);

  int uapi = listenUapi(actualName);
  if (uapi < 0) std::fprintf(stderr, "wgtun: no UAPI socket: %s\n", std::strerror(errno));
  std::thread uapiThread;
  if (uapi >= 0) {
    uapiThread = std::thread([&] {
      for (;;) {
        int client = accept(uapi, nullptr, nullptr);
        if (client < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;  // shut down below
        }
        serveClient(client, device);
      }
    });
  }
  int received;
  sigwait(&stopSignals, &received);
  if (uapi >= 0) {
    shutdown(uapi, SHUT_RDWR);
    uapiThread.join();
    close(uapi);
    unlink(("/var/run/wireguard/" + actualName + ".sock").c_str());
  }
  device.close();
  return 0;
}
