// Arbitrary UDP payloads into the receive path of a running device (on an
// in-memory TUN, with one configured peer), as if they came from 127.0.0.1.
// The input is split into datagrams at each 0xff 0x00 0xff separator, so one
// run can carry a handshake message followed by data messages.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/crypto.hpp"
#include "engine/device.hpp"
#include "engine/tun_memory.hpp"

namespace {

wg::Device& device() {
  static wg::Device* instance = [] {
    auto* d = new wg::Device(std::make_unique<wg::MemoryTun>(), std::make_unique<wg::UdpBind>(), wg::Logger(),
                             wg::DeviceOptions{nullptr, 0});
    wg::PrivateKey own, peer;
    wg::PublicKey peerPublic{};
    if (!wg::generatePrivateKey(own) || !wg::generatePrivateKey(peer) || !wg::publicKeyOf(peer, peerPublic)) abort();
    wg::uapi::Key ownKey, peerKey;
    std::memcpy(ownKey.bytes.data(), own.data(), 32);
    std::memcpy(peerKey.bytes.data(), peerPublic.data(), 32);
    // The peer's endpoint is the discard port on loopback: answers go nowhere.
    if (d->ipcSet("private_key=" + ownKey.hex() + "\nlisten_port=0\npublic_key=" + peerKey.hex() +
                  "\nendpoint=127.0.0.1:9\nallowed_ip=10.0.0.0/8\n").errnoValue != 0 || d->up()) {
      abort();
    }
    return d;
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const wg::Endpoint source = *wg::Endpoint::parse("127.0.0.1:40000");
  std::vector<std::vector<std::uint8_t>> payloads(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (i + 2 < size && data[i] == 0xff && data[i + 1] == 0x00 && data[i + 2] == 0xff) {
      payloads.emplace_back();
      i += 2;
    } else {
      payloads.back().push_back(data[i]);
    }
  }
  std::vector<wg::Datagram> datagrams;
  for (auto& payload : payloads) datagrams.push_back({payload.data(), payload.size(), payload.size(), source});
  device().receive(datagrams);
  return 0;
}
