// A peer of the device: its keys, endpoint, handshake, keypairs, timers,
// packets staged while no keypair is usable, and traffic counters.
//
// Locking: `mu` guards the fields below it that are not atomic or internally
// synchronised (Handshake, KeypairSlots and CookieGenerator lock themselves).
// Hold it briefly: never across socket or TUN calls, never while taking the
// device's peer-table lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/cookie.hpp"
#include "engine/base/ip.hpp"
#include "engine/keypair.hpp"
#include "engine/noise.hpp"
#include "engine/replay.hpp"
#include "engine/timers.hpp"

namespace wg {

// What arrives under one of our indices: a handshake in flight (keypair
// empty) or a keypair, with the replay window of its receiving direction.
struct Session {
  std::shared_ptr<class Peer> peer;
  std::shared_ptr<Keypair> keypair;
  struct Window {
    std::mutex mu;
    ReplayFilter filter;
  };
  std::shared_ptr<Window> window;
};

class Peer {
 public:
  // `order` ranks the peer among the device's peers by when it was added.
  Peer(const PublicKey& publicKey, std::uint64_t order)
      : publicKey(publicKey), order(order), handshake(publicKey), cookies(publicKey) {}
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const PublicKey publicKey;
  const std::uint64_t order;
  // Changed only with `mu` held, together with the session indices it
  // hands out, so a removed peer can never leave an index behind.
  Handshake handshake;
  KeypairSlots keypairs;
  CookieGenerator cookies;

  std::atomic<std::uint64_t> txBytes{0};
  std::atomic<std::uint64_t> rxBytes{0};
  // Wall-clock time of the last completed handshake, ns since the Unix epoch.
  std::atomic<std::int64_t> lastHandshakeNs{0};

  std::mutex mu;
  SymmetricKey presharedKey;
  std::optional<Endpoint> endpoint;
  // Lets the routing table pick the local address that datagrams to the
  // peer leave from, until the peer's next packet names one again.
  void forgetSourceLocked() {
    if (endpoint) endpoint->setSource(std::nullopt);
  }
  // The last check of the way to the endpoint against the routing table
  // (peer_endpoint.cpp), and what it found.
  struct PathCheck {
    IpAddress address;
    std::optional<IpAddress> source;
    unsigned sourceInterface = 0;
    std::uint64_t routesVersion = 0;
    bool keepSource = true;
    unsigned sendInterface = 0;
    // The route goes into the tunnel, back to this peer, and no other leads
    // there: datagrams to the peer are dropped.
    bool noWayOut = false;
  } pathCheck;
  PeerTimers timers;
  std::uint16_t persistentKeepalive = 0;
  // Each staged packet is stored with room for the transport header in front
  // and for padding and tag behind, ready to be sealed in place.
  std::deque<std::vector<std::uint8_t>> staged;
  // When we last sent an initiation or a response: another initiation waits
  // REKEY_TIMEOUT after either.
  std::optional<TimePoint> lastHandshakeSent;
  // The receive path asked for a new handshake because the current keypair
  // nears REJECT_AFTER_TIME; cleared when a handshake completes.
  bool rekeyRequestedOnReceive = false;
  bool running = false;  // timers and sending allowed (device up)
};

using PeerHandle = std::shared_ptr<Peer>;

}  // namespace wg
