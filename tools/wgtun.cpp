// wgtun: one WireGuard device on a TUN interface, for tests and the
// throughput lab.
//
//   wgtun [--portable] [NAME [MTU]]     (defaults: wg%d on Linux, utun on macOS; 1420)
//
// Reads set text (the configuration protocol's key=value lines) from standard
// input up to an empty line or end of input, applies it, brings the device up,
// prints the interface name and runs until SIGINT or SIGTERM (exit status 0),
// or until the device stops on its own, its interface gone (exit status 1).
// It also serves the configuration protocol on /var/run/wireguard/NAME.sock
// (owner only), so `wg show` and `wg set` work against it. Addresses are the
// caller's (ip(8)). --portable (or WGTUN_PORTABLE=1) runs the data path macOS
// has: no TUN offloads, no UDP GSO/GRO, one datagram per socket call.
// Environment: WGTUN_VERBOSE=1 logs verbose lines; WGTUN_CRYPTO_HELPERS=N sets
// the number of crypto helper threads, 0 to 64 (default, also for any other
// value: none).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "engine/device.hpp"
#include "engine/tun/tun.hpp"
#include "engine/uapi_socket.hpp"
#include "engine/conn/udp.hpp"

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

}  // namespace

int main(int argc, char** argv) {
  const char* portableVariable = std::getenv("WGTUN_PORTABLE");
  bool portable = portableVariable && std::string_view(portableVariable) == "1";
  if (argc > 1 && std::string_view(argv[1]) == "--portable") {
    portable = true;
    --argc;
    ++argv;
  }
#ifdef __APPLE__
  const char* defaultName = "utun";
#else
  const char* defaultName = "wg%d";
#endif
  const std::string name = argc > 1 ? argv[1] : defaultName;
  const int mtu = argc > 2 ? std::atoi(argv[2]) : 1420;
  if (mtu < 576 || mtu > 65535 || argc > 3) {
    std::fprintf(stderr, "usage: wgtun [--portable] [NAME [MTU]]\n");
    return 2;
  }
  const wg::DataPath path = portable ? wg::DataPath::portable : wg::DataPath::native;
  // Signals are taken by sigwait below; every thread inherits the block.
  // SIGUSR1 is the device's own word that it stopped.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Result<std::unique_ptr<wg::Tun>> tun = wg::createTun(name, mtu, path);
  if (!tun.ok()) {
    std::fprintf(stderr, "wgtun: %s\n", tun.error().text().c_str());
    return 1;
  }
  const std::string actualName = (*tun)->name();
  wg::DeviceOptions options;
  if (const char* helpers = std::getenv("WGTUN_CRYPTO_HELPERS")) {
    options.cryptoHelpers = wg::ParallelRunner::helpersFromText(helpers).value_or(options.cryptoHelpers);
  }
  wg::Device device(std::move(*tun), std::make_unique<wg::UdpBind>(path), stderrLogger(), options);
  device.setStopHook([](const std::string&) { ::kill(::getpid(), SIGUSR1); });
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

  wg::UapiSocketOptions uapiOptions;  // writable: wg set configures the device
  Result<std::unique_ptr<wg::UapiSocket>> uapi = wg::UapiSocket::open(device, actualName, uapiOptions, stderrLogger());
  if (!uapi.ok()) std::fprintf(stderr, "wgtun: no configuration socket: %s\n", uapi.error().text().c_str());
  int received;
  sigwait(&stopSignals, &received);
  if (uapi.ok()) uapi->reset();  // stops serving and removes the socket
  device.close();
  if (received == SIGUSR1) {
    std::fprintf(stderr, "wgtun: the device stopped\n");
    return 1;
  }
  return 0;
}
