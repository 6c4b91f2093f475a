// A userspace WireGuard device: one TUN interface, one UDP transport, the
// peers configured through the configuration protocol's set/get text.
//
// Lifecycle: created down; ipcSet any time; up() opens the UDP sockets and
// starts the threads; close() stops every thread and closes TUN and sockets
// (also done by the destructor). A TUN interface that fails for good (gone
// from the system, or failing every read for a while) stops the device from
// inside: the error log says so, the stop hook hears of it, and
// close() still has to be called. All public members are
// thread-safe.
//
// Threads once up: one TUN reader (send path, send.cpp), one reader per UDP
// socket (receive path, receive.cpp), one handshake worker
// (handshake_worker.cpp), one timer thread (device.cpp), the crypto helpers
// of a ParallelRunner shared by the readers, and one thread that follows the
// interface and the routing table (link_watcher.hpp).
//
// Locks, outermost first: a thread holding one takes only locks further
// down the list, never one above it.
//   1. stateMu_     up(), close() and the timer thread's sleep; up() takes
//                   2, 3 and the UDP transport's under it
//   2. configMu_    the configuration: shared on the data paths, exclusive
//                   in a set (which opens sockets under it)
//   3. Peer::mu     one peer at a time, never two peers' together
//   4. the leaves, which take no lock of their own while held: a peer's
//      Handshake, KeypairSlots and CookieGenerator; sessions_ (IndexTable);
//      a session's replay window; the CookieChecker; UdpBind's reopenMu_,
//      then its mu_; the error log's LineRateLimiter (a Logger's sinks run
//      under any of these, so they must not call into the device)
// Held alone, with none of the above: handshakeMu_ (the handshake queue),
// the ParallelRunner's lock (a batch is sealed or opened with no lock held)
// and the TUN's (TunFd::gate_, or TunMemory's), since no thread reads,
// writes or closes the interface while holding a lock of the device.
// Innermost of all: the registry of session AEAD contexts and each
// context's lend flag under it (session_aead.cpp), taken when a keypair is
// destroyed, under whichever of the locks above its last owner held; a
// thread with a context lent drops no keypair.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/allowed_ips.hpp"
#include "engine/cookie.hpp"
#include "engine/icmp_unreachable.hpp"
#include "engine/index_table.hpp"
#include "engine/netmon/link_watcher.hpp"
#include "engine/logger.hpp"
#include "engine/base/packet.hpp"
#include "engine/parallel.hpp"
#include "engine/peer.hpp"
#include "engine/rate_limiter.hpp"
#include "engine/time_source.hpp"
#include "engine/tun/tun.hpp"
#include "engine/uapi/uapi.hpp"
#include "engine/conn/udp.hpp"

namespace wg {

// The answer to a set: errno 0, or a negative errno value (-EINVAL, -EPROTO,
// -ENOMEM, -EADDRINUSE, -EIO) with a message naming the fault (never a key).
struct IpcResult {
  int errnoValue = 0;
  std::string message;
};

struct DeviceOptions {
  // The timers' clock; the monotonic clock when null. Must outlive the device.
  const TimeSource* time = nullptr;
  // Crypto helper threads beside the reader threads. None unless asked for:
  // one TUN reader feeds them, so through one tunnel handing a batch over
  // costs more than sharing it gains, in rate and in CPU per bit
  // (docs/benchmarks.md).
  unsigned cryptoHelpers = 0;
  // Whether a thread runs the timers; without it they run only when
  // runTimers() is called (tests that move the clock by hand and want no
  // timer to fire behind their back).
  bool timerThread = true;
};

// What a peer has exchanged, without any key material.
struct PeerCounters {
  PublicKey publicKey{};
  std::uint64_t rxBytes = 0;
  std::uint64_t txBytes = 0;
  // Wall-clock time of the last completed handshake, ns since the Unix
  // epoch; 0 when there has been none.
  std::int64_t lastHandshakeNs = 0;
};

class Device {
 public:
  Device(std::unique_ptr<Tun> tun, std::unique_ptr<UdpBind> bind, Logger logger, DeviceOptions options = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies set text (key=value lines, without the "set=1" framing). A text
  // with any bad line changes nothing.
  IpcResult ipcSet(std::string_view text);
  // The same for a set already parsed (uapi::SetParser, as the configuration
  // socket reads it).
  IpcResult ipcSetParsed(const uapi::ParsedSet& parsed);
  // The get text (key=value lines, without "errno=0"). Holds private keys:
  // hand it only to the configuration's owner.
  std::string ipcGet();
  // Sets the hook called once, with the reason, when the device stops on its
  // own (see above); before up(). It runs on one of the device's threads: it
  // must return soon and must not call close(), which waits for that thread.
  void setStopHook(std::function<void(const std::string& reason)> hook) { onStopped_ = std::move(hook); }
  // Sets the hook told each time the interface goes down (false) or comes
  // back up (true), in the order it happens; before up(). It runs on the
  // thread that follows the interface, with the same limits as the stop hook.
  void setLinkHook(std::function<void(bool up)> hook) { onLinkChanged_ = std::move(hook); }
  // Sets the hook told each time an IPv4 address of the interface or an IPv4
  // route through it is deleted while the interface stays; before up(). The
  // same thread and limits as the link hook.
  void setLossHook(std::function<void()> hook) { onLost_ = std::move(hook); }
  // Opens the UDP sockets and starts the device's threads; idempotent.
  Error up();
  // Stops every thread and closes TUN and sockets; idempotent.
  void close();

  // The receive path for one batch of datagrams, as the socket readers run
  // it; for tests and fuzzing. Payloads are decrypted in place.
  void receive(std::span<Datagram> datagrams);
  // Runs the timers that are due now; the timer thread does this on its own,
  // tests with a hand-moved clock call it after moving it.
  void runTimers();
  // The bound UDP port, 0 while down.
  std::uint16_t listenPort() const { return bind_->port(); }
  // Every peer's counters, in the order the peers were added (as get lists
  // them).
  std::vector<PeerCounters> peerCounters() const;

  // For tests: the session indices in use (handshakes in flight and
  // keypairs), and moving a peer's sending counter towards the message limits.
  std::size_t sessionCount() const { return sessions_.size(); }
  // For tests: packets sealed and opened on the crypto helper threads.
  std::uint64_t cryptoItemsOnHelpers() const { return crypto_.itemsOnHelpers(); }
  void advanceSendCounter(const PublicKey& peer, std::uint64_t counter);

 private:
  // ---- configuration (device_config.cpp) ----
  // -ENOMEM when applying `request` would leave the device with more peers
  // or allowed IPs than uapi::maxPeers or uapi::maxAllowedIps.
  IpcResult checkCapacityLocked(const uapi::SetRequest& request) const;
  IpcResult applyDevice(const uapi::DeviceUpdate& update);
  void applyPeer(const uapi::PeerUpdate& update);
  void removePeerLocked(const PeerHandle& peer);
  void startPeer(const PeerHandle& peer);
  // The peers in the order they were added; the caller holds configMu_.
  std::vector<PeerHandle> peersInOrderLocked() const;

  // ---- sending (send.cpp) ----
  void tunReader();
  // Seals packets (each at data, with header room in front) for `peer` and
  // sends them in order; stages them and starts a handshake when no keypair
  // is usable. Packets of size 0 are keepalives.
  void sendToPeer(const PeerHandle& peer, std::span<PacketRef> packets);
  void stage(Peer& peer, std::span<const PacketRef> packets);
  // Whether `packet`, bound for `peer`, is our own datagram to that peer
  // coming back through the tunnel (logged, rate-limited); the caller holds
  // configMu_ shared.
  bool comesBackAround(Peer& peer, const PacketRef& packet, std::uint16_t listenPort);
  // Writes the ICMP unreachable for a packet no peer takes into the TUN, as
  // `limit` allows; `answer` is scratch room for it.
  void answerUnreachable(const PacketRef& packet, std::span<std::uint8_t> answer, UnreachableRateLimit& limit);
  // After staging because `unusable` could not send.
  void sendStagedOrInitiate(const PeerHandle& peer, const std::shared_ptr<Keypair>& unusable, TimePoint t);
  void flushStaged(const PeerHandle& peer);
  void sendKeepalive(const PeerHandle& peer);
  // Sends a new initiation unless one went out less than REKEY_TIMEOUT ago
  // (`retry` ignores that: the retransmit timer asks for it).
  void sendInitiation(const PeerHandle& peer, bool retry);
  void sendHandshakeMessage(const PeerHandle& peer, std::span<uint8_t> message);

  // ---- receiving (receive.cpp) ----
  void udpReader(std::size_t socket);
  void receiveData(std::span<Datagram*> datagrams);

  // ---- the peer's endpoint (peer_endpoint.cpp) ----
  // Sends datagrams addressed to the peer's endpoint; when the local address
  // they leave from is no longer ours, forgets it for the peer and sends
  // again from the address the routing table picks.
  Error sendToEndpoint(Peer& peer, std::span<Datagram> datagrams);
  // The peer's endpoint to send to; without its IPv4 source when the route to
  // the peer no longer leaves through the interface the source was reached
  // on, and with the interface to send by when the preferred route goes into
  // the tunnel back to the peer. Nothing when the peer has no endpoint, or
  // when no route but that one leads there (logged at most once a second).
  std::optional<Endpoint> sendingEndpoint(Peer& peer);
  Peer::PathCheck checkPath(Peer& peer, const Endpoint& endpoint, std::uint64_t routesVersion);
  // Makes the next datagram to each peer check its way against the routing
  // table again, at most once a second: after signs that the table changed
  // without a word from the system.
  void recheckPathsSoon();

  // ---- reader and writer failures (device.cpp) ----
  // The outcome of a TUN write (empty: it succeeded): the interface gone
  // stops the device; other failures are logged, at most once a second.
  void noteTunWrite(const Error& err);
  // Waits `pause` (false: the device closed meanwhile) and doubles it, up to
  // half a second, for the next failure; a success sets it back to the first.
  static constexpr Clock::duration firstRetryPause = std::chrono::milliseconds(1);
  bool pauseBeforeRetry(Clock::duration& pause);
  // Stops every thread and closes TUN and sockets from inside, after a
  // failure that leaves the device useless, and logs why.
  void stopAfterFailure(const std::string& why);
  void stopThreads();

  // ---- handshakes (handshake_worker.cpp) ----
  void queueHandshake(const Datagram& datagram);
  void handshakeWorker();
  void processHandshake(std::span<uint8_t> message, const Endpoint& source, bool underLoad);
  void handleInitiation(const MessageInitiation& message, const Endpoint& source);
  void handleResponse(const MessageResponse& message, const Endpoint& source);
  void handleCookieReply(const MessageCookieReply& message);
  // Makes a keypair a handshake derived for `peer` live under its index; the
  // caller holds peer->mu. False (and the keypair unused) when the index is
  // no longer the handshake's.
  bool installKeypairLocked(const PeerHandle& peer, const std::shared_ptr<Keypair>& keypair);
  void forgetKeypairs(const std::vector<std::shared_ptr<Keypair>>& dropped);
  void updateEndpoint(Peer& peer, const Endpoint& source);

  // ---- timers (device.cpp) ----
  void timerLoop();
  // Wakes the timer thread when `peer` (whose lock the caller holds) now has
  // a deadline before the one the thread sleeps towards.
  void noteTimers(const Peer& peer);
  // Both with peer.mu held. Zeroing wipes every keypair, the handshake in
  // flight and the staged packets; expiring stops the keypairs from sending
  // (they still receive) and lets a new handshake go out at once.
  void zeroKeysLocked(Peer& peer);
  void expireKeypairsLocked(Peer& peer);
  void abandonHandshakeLocked(Peer& peer);

  TimePoint now() const { return time_->now(); }
  std::size_t packetCapacity() const;
  std::vector<PeerHandle> peersSnapshot() const;

  std::unique_ptr<Tun> tun_;
  std::unique_ptr<UdpBind> bind_;
  Logger log_;
  SystemTimeSource systemTime_;
  const TimeSource* time_;
  const bool timerThread_;
  ParallelRunner crypto_;

  // Guards the configuration: identity, cookie checker, peers, allowed IPs.
  // The data paths hold it shared; set holds it exclusively.
  mutable std::shared_mutex configMu_;
  std::optional<StaticIdentity> identity_;
  std::unique_ptr<CookieChecker> cookieChecker_;
  std::map<PublicKey, PeerHandle> peers_;
  std::uint64_t peersAdded_ = 0;
  AllowedIps<PeerHandle> allowedIps_;
  std::uint16_t configuredPort_ = 0;
  std::uint32_t fwmark_ = 0;

  IndexTable<Session> sessions_;

  std::mutex handshakeMu_;
  std::condition_variable handshakeReady_;
  struct HandshakeJob {
    std::array<uint8_t, MESSAGE_INITIATION_SIZE> bytes;
    std::size_t size;
    Endpoint source;
  };
  std::deque<HandshakeJob> handshakeQueue_;
  // Handshake worker only: load state and the per-source rate limit.
  std::optional<TimePoint> underLoadUntil_;
  RateLimiter rateLimiter_;

  LinkWatcher linkWatcher_;
  // Counts the routing table's changes: the way to a peer (its source, the
  // interface to send by) is checked against the routes again when this
  // moved on since its last check.
  std::atomic<std::uint64_t> routesVersion_{1};
  std::atomic<Clock::rep> lastForcedRecheck_{0};  // recheckPathsSoon's last, on now()'s clock
  // The TUN interface's index once up (0: unknown, as for an in-memory TUN).
  std::atomic<unsigned> tunIndex_{0};
  std::function<void(const std::string&)> onStopped_;
  std::function<void(bool up)> onLinkChanged_;
  std::function<void()> onLost_;

  std::mutex stateMu_;  // up/close and the timer thread's wait
  std::condition_variable timerWake_;
  std::condition_variable stopWake_;  // readers pausing after a failure
  std::atomic<bool> up_{false};
  std::atomic<bool> closing_{false};  // threads must stop
  bool closed_ = false;               // close() ran (stateMu_)
  std::atomic<bool> timersKicked_{false};
  std::atomic<Clock::rep> plannedWake_{0};
  std::vector<std::thread> threads_;
};

}  // namespace wg
