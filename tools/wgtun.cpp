// wgtun: one WireGuard device on a TUN interface, for tests and the
// throughput lab.
//
//   wgtun [--portable] [NAME [MTU]]     (defaults: wg%d on Linux, utun on macOS; 1420)
//   wgtun -h | --help
//
// Reads set text (the configuration protocol's key=value lines) from standard
// input up to an empty line or end of input, then makes the interface,
// applies the text, brings the device up, prints the interface name and runs
// until SIGINT or SIGTERM (exit status 0), or until the device stops on its
// own, its interface gone (exit status 1). Arguments and the text are checked
// before anything is made: a bad argument exits with status 2 and the usage,
// a text that does not parse with status 1. It also serves the configuration
// protocol on /var/run/wireguard/NAME.sock (owner only), so `wg show` and `wg
// set` work against it. Addresses are the caller's (ip(8)). --portable (or
// WGTUN_PORTABLE=1) runs the data path macOS has: no TUN offloads, no UDP
// GSO/GRO, one datagram per socket call.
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

#include "engine/base/decimal.hpp"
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

// What the command line asks for.
struct Arguments {
  bool help = false;
  bool portable = false;
#ifdef __APPLE__
  std::string name = "utun";
#else
  std::string name = "wg%d";
#endif
  int mtu = 1420;
};

constexpr const char* usage =
    "usage: wgtun [--portable] [NAME [MTU]]\n"
    "       wgtun -h | --help\n"
    "Reads set text from standard input, then runs one WireGuard device on the\n"
    "TUN interface NAME (default: wg%d on Linux, utun on macOS) with MTU 576 to\n"
    "65535 (default: 1420) until SIGINT or SIGTERM.\n";

// The arguments, or what is wrong with them.
Result<Arguments> parseArguments(int argc, char** argv) {
  Arguments arguments;
  const char* portable = std::getenv("WGTUN_PORTABLE");
  arguments.portable = portable && std::string_view(portable) == "1";
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "-h" || argument == "--help") {
      arguments.help = true;
    } else if (argument == "--portable") {
      arguments.portable = true;
    } else if (argument.starts_with('-')) {
      return Error("unknown option " + std::string(argument));
    } else if (positional == 0) {
      arguments.name = argument;
      ++positional;
    } else if (positional == 1) {
      std::optional<int> mtu = wg::parseDecimal<int>(argument);
      if (!mtu || *mtu < 576 || *mtu > 65535) return Error("MTU " + std::string(argument) + " is not 576 to 65535");
      arguments.mtu = *mtu;
      ++positional;
    } else {
      return Error("unexpected argument " + std::string(argument));
    }
  }
  return arguments;
}

}  // namespace

int main(int argc, char** argv) {
  Result<Arguments> arguments = parseArguments(argc, argv);
  if (!arguments.ok()) {
    std::fprintf(stderr, "wgtun: %s\n%s", arguments.error().text().c_str(), usage);
    return 2;
  }
  if (arguments->help) {
    std::fputs(usage, stdout);
    return 0;
  }
  if (::isatty(STDIN_FILENO)) {
    std::fprintf(stderr, "wgtun: reading set text from standard input, up to an empty line\n");
  }
  // The text is checked before the interface is made; the device logs a
  // refusal (once, through the logger).
  const wg::Logger logger = stderrLogger();
  const wg::uapi::ParsedSet parsed = wg::uapi::parseSet(readSetText(std::cin));
  if (parsed.code != 0) {
    logger.errorf("configuration refused: %s", parsed.error.text().c_str());
    return 1;
  }
  const wg::DataPath path = arguments->portable ? wg::DataPath::portable : wg::DataPath::native;
  // Signals are taken by sigwait below; every thread inherits the block.
  // SIGUSR1 is the device's own word that it stopped.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Result<std::unique_ptr<wg::Tun>> tun = wg::createTun(arguments->name, arguments->mtu, path);
  if (!tun.ok()) {
    std::fprintf(stderr, "wgtun: %s\n", tun.error().text().c_str());
    return 1;
  }
  const std::string actualName = (*tun)->name();
  wg::DeviceOptions options;
  if (const char* helpers = std::getenv("WGTUN_CRYPTO_HELPERS")) {
    options.cryptoHelpers = wg::ParallelRunner::helpersFromText(helpers).value_or(options.cryptoHelpers);
  }
  wg::Device device(std::move(*tun), std::make_unique<wg::UdpBind>(path), logger, options);
  device.setStopHook([](const std::string&) { ::kill(::getpid(), SIGUSR1); });
  if (device.ipcSetParsed(parsed).errnoValue != 0) {  // logged by the device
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
  Result<std::unique_ptr<wg::UapiSocket>> uapi = wg::UapiSocket::open(device, actualName, uapiOptions, logger);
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
