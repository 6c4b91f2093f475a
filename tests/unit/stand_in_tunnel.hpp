// A tunnel whose device stands in for the engine's, for tests of what the
// daemon reports of it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "src/daemon.hpp"

namespace standin {

// Stands in for the engine device: answers with fixed counters. Its get text
// holds a private key, which the report must not need.
class StandInDevice : public TunnelDevice {
 public:
  StandInDevice(Result<std::vector<PeerCounters>> counters, bool* closed)
      : counters_(std::move(counters)), closed_(closed) {}
  Error set(const std::string&) override { return {}; }
  Error up() override { return {}; }
  Result<std::string> get() override { return Error("the status report read the private key"); }
  Result<std::vector<PeerCounters>> peerCounters() override { return counters_; }
  void close() override { *closed_ = true; }

 private:
  Result<std::vector<PeerCounters>> counters_;
  bool* closed_;
};

// utun4 with 10.99.0.2/24, up since 2026-12-06T15:38:42Z; `closed` is set
// when its device closes.
inline std::unique_ptr<Tunnel> standInTunnel(Result<std::vector<PeerCounters>> counters, bool* closed) {
  auto tunnel = std::make_unique<Tunnel>();
  tunnel->dev = std::make_unique<StandInDevice>(std::move(counters), closed);
  tunnel->name = "utun4";
  tunnel->prefix = Ipv4Prefix{0x0A630002, 24};  // 10.99.0.2/24
  tunnel->since = std::chrono::system_clock::from_time_t(1796571522);
  return tunnel;
}

}  // namespace standin
