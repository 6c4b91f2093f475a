/*
 * Adapts the engine's `wg` types to the daemon's TunInterface, TunnelDevice and TunnelEngine. A
 * TUN starts wrapped by createTun; createDevice unwraps it and passes it to wireguardDevice, where
 * it moves into a wg::Device together with a UDP bind, a logger and the hooks. Calls on the
 * resulting device are forwarded to that wg::Device, with errors and counters converted on the
 * way. A successful up also opens a read-only configuration socket on the device, which close
 * takes down before the device itself.
 */
#include "adapters/wireguard.hpp"

#include <cstdlib>
#include <mutex>

#include "engine/device.hpp"
#include "engine/logger.hpp"
#include "engine/tun/tun.hpp"
#include "engine/uapi_socket.hpp"
#include "engine/conn/udp.hpp"

namespace {

// VELMO_CRYPTO_HELPERS=N runs the engine's crypto on N helper threads instead
// of on the reader threads alone (the tests use it to run the parallel path).
// Anything but a whole number up to ParallelRunner::maxHelpers leaves the
// default, none.
constexpr const char* cryptoHelpersVariable = "VELMO_CRYPTO_HELPERS";

wg::DeviceOptions deviceOptions() {
  wg::DeviceOptions options;
  if (const char* text = std::getenv(cryptoHelpersVariable)) {
    // Text that yields no count falls back to the value already in `options`, so the engine's own
    // default applies.
    options.cryptoHelpers = wg::ParallelRunner::helpersFromText(text).value_or(options.cryptoHelpers);
  }
  return options;
}

class EngineTun final : public TunInterface {
 public:
  explicit EngineTun(std::unique_ptr<wg::Tun> tun) : tun_(std::move(tun)) {}
  Result<std::string> name() override { return tun_->name(); }
  void close() override { tun_->close(); }
  // Leaves tun_ null, so name() and close() must not be called afterwards.
  std::unique_ptr<wg::Tun> release() { return std::move(tun_); }

 private:
  std::unique_ptr<wg::Tun> tun_;
};

class EngineDevice final : public TunnelDevice {
 public:
  EngineDevice(std::unique_ptr<wg::Tun> tun, EngineErrorLog errorLog, std::string socketFolder,
               EngineStopHook stopped, EngineLinkHook linkChanged)
      : interfaceName_(tun->name()),
        socketFolder_(std::move(socketFolder)),
        logger_(wg::Logger::Sink(), std::move(errorLog)),
        device_(std::move(tun), std::make_unique<wg::UdpBind>(), logger_, deviceOptions()) {
    device_.setStopHook(std::move(stopped));
    // The wrappers below would count as set even around an empty function, and calling that would
    // throw, so an empty hook installs neither. Each wrapper keeps its own copy of linkChanged.
    if (linkChanged) {
      device_.setLinkHook([linkChanged](bool up) { linkChanged(up ? LinkChange::cameUp : LinkChange::wentDown); });
      device_.setLossHook([linkChanged] { linkChanged(LinkChange::lost); });
    }
  }

  Error set(const std::string& config) override {
    wg::IpcResult result = device_.ipcSet(config);
    return result.errnoValue == 0 ? Error() : Error(result.message);
  }
  Error up() override {
    // The socket is opened once the device is up; its failure does not change the result, so
    // success here does not promise a socket.
    if (Error err = device_.up()) return err;
    serveConfigurationSocket();
    return Error();
  }
  Result<std::string> get() override { return device_.ipcGet(); }
  Result<std::vector<PeerCounters>> peerCounters() override {
    std::vector<PeerCounters> counters;
    for (const wg::PeerCounters& peer : device_.peerCounters()) {
      // Integer division drops the fraction: 1'999'999'999 ns becomes 1 s.
      counters.push_back({peer.rxBytes, peer.txBytes, peer.lastHandshakeNs / 1'000'000'000});
    }
    return counters;
  }
  void close() override {
    {
      // The socket serves device_, so it goes first. The inner scope frees socketMu_ before
      // device_.close(), which waits for the engine's threads. A repeated call finds socket_ empty
      // and resets nothing.
      std::lock_guard<std::mutex> hold(socketMu_);
      socket_.reset();
    }
    device_.close();
  }

 private:
  // While up, `wg show` can read the device; set stays the helper's alone.
  // The tunnel works without it, so a failure is only logged.
  void serveConfigurationSocket() {
    if (socketFolder_.empty()) return;
    std::lock_guard<std::mutex> hold(socketMu_);
    // A further up() keeps the socket that is already open.
    if (socket_) return;
    wg::UapiSocketOptions options;
    options.readOnly = true;
    options.folder = socketFolder_;
    auto socket = wg::UapiSocket::open(device_, interfaceName_, options, logger_);
    if (socket.ok()) {
      socket_ = std::move(*socket);
    } else {
      logger_.errorf("configuration socket: %s", socket.error().text().c_str());
    }
  }

  // Members are initialized in this order, whatever the constructor's list says: interfaceName_
  // must be read from the TUN before device_ takes it over, and logger_ must exist before it is
  // passed to device_.
  const std::string interfaceName_;
  const std::string socketFolder_;
  const wg::Logger logger_;
  wg::Device device_;
  std::mutex socketMu_;
  std::unique_ptr<wg::UapiSocket> socket_;  // destroyed before device_
};

class WireguardEngine final : public TunnelEngine {
 public:
  Result<std::unique_ptr<TunInterface>> createTun(const std::string& name, int mtu) override {
    Result<std::unique_ptr<wg::Tun>> tun = wg::createTun(name, mtu);
    if (!tun.ok()) return tun.error();
    return std::unique_ptr<TunInterface>(std::make_unique<EngineTun>(std::move(*tun)));
  }

  std::unique_ptr<TunnelDevice> createDevice(std::unique_ptr<TunInterface> tun, EngineErrorLog errorLog,
                                             EngineStopHook stopped, EngineLinkHook linkChanged) override {
    // Only this engine's TUN interfaces reach here (the contract of createDevice).
    auto& own = static_cast<EngineTun&>(*tun);
    // After release() the wrapper is an empty shell, destroyed when `tun` goes out of scope; the
    // interface lives on in the device.
    return wireguardDevice(own.release(), std::move(errorLog), wg::uapiSocketFolder, std::move(stopped),
                           std::move(linkChanged));
  }
};

}  // namespace

TunnelEngine& wireguardEngine() {
  // Built on the first call, which the language makes safe from several threads at once; later
  // calls return the same object.
  static WireguardEngine engine;
  return engine;
}

std::unique_ptr<TunnelDevice> wireguardDevice(std::unique_ptr<wg::Tun> tun, EngineErrorLog errorLog,
                                              std::string socketFolder, EngineStopHook stopped,
                                              EngineLinkHook linkChanged) {
  return std::make_unique<EngineDevice>(std::move(tun), std::move(errorLog), std::move(socketFolder),
                                        std::move(stopped), std::move(linkChanged));
}

