#include "adapters/wireguard.hpp"

#include "engine/device.hpp"
#include "engine/logger.hpp"
#include "engine/tun.hpp"
#include "engine/udp.hpp"

namespace {

class EngineTun final : public TunInterface {
 public:
  explicit EngineTun(std::unique_ptr<wg::Tun> tun) : tun_(std::move(tun)) {}
  Result<std::string> name() override { return tun_->name(); }
  void close() override { tun_->close(); }
  std::unique_ptr<wg::Tun> release() { return std::move(tun_); }

 private:
  std::unique_ptr<wg::Tun> tun_;
};

class EngineDevice final : public TunnelDevice {
 public:
  EngineDevice(std::unique_ptr<wg::Tun> tun, EngineErrorLog errorLog)
      : device_(std::move(tun), std::make_unique<wg::UdpBind>(),
                wg::Logger(wg::Logger::Sink(), std::move(errorLog))) {}

  Error set(const std::string& config) override {
    wg::IpcResult result = device_.ipcSet(config);
    return result.errnoValue == 0 ? Error() : Error(result.message);
  }
  Error up() override { return device_.up(); }
  Result<std::string> get() override { return device_.ipcGet(); }
  Result<std::vector<PeerCounters>> peerCounters() override {
    std::vector<PeerCounters> counters;
    for (const wg::PeerCounters& peer : device_.peerCounters()) {
      counters.push_back({peer.rxBytes, peer.txBytes, peer.lastHandshakeNs / 1'000'000'000});
    }
    return counters;
  }
  void close() override { device_.close(); }

 private:
  wg::Device device_;
};

class WireguardEngine final : public TunnelEngine {
 public:
  Result<std::unique_ptr<TunInterface>> createTun(const std::string& name, int mtu) override {
    Result<std::unique_ptr<wg::Tun>> tun = wg::createTun(name, mtu);
    if (!tun.ok()) return tun.error();
    return std::unique_ptr<TunInterface>(std::make_unique<EngineTun>(std::move(*tun)));
  }

  std::unique_ptr<TunnelDevice> createDevice(std::unique_ptr<TunInterface> tun,
                                             EngineErrorLog errorLog) override {
    // Only this engine's TUN interfaces reach here (the contract of createDevice).
    auto& own = static_cast<EngineTun&>(*tun);
    return wireguardDevice(own.release(), std::move(errorLog));
  }
};

}  // namespace

TunnelEngine& wireguardEngine() {
  static WireguardEngine engine;
  return engine;
}

std::unique_ptr<TunnelDevice> wireguardDevice(std::unique_ptr<wg::Tun> tun, EngineErrorLog errorLog) {
  return std::make_unique<EngineDevice>(std::move(tun), std::move(errorLog));
}
