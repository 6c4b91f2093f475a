#include "engine/device.hpp"

#include <net/if.h>

#include <algorithm>

namespace wg {

Device::Device(std::unique_ptr<Tun> tun, std::unique_ptr<UdpBind> bind, Logger logger, DeviceOptions options)
    : tun_(std::move(tun)),
      bind_(std::move(bind)),
      log_(std::move(logger)),
      time_(options.time ? options.time : &systemTime_),
      timerThread_(options.timerThread),
      crypto_(options.cryptoHelpers) {
  log_.limitRepeatedErrors(*time_);
}

Device::~Device() { close(); }

std::size_t Device::packetCapacity() const {
  // Room for the largest IP packet, so that nothing the TUN or a peer hands
  // us is cut; pages of a buffer are only touched as far as packets reach.
  return 65535;
}

// Copies the handles so that callers can lock peers one by one without holding configMu_. The
// configuration may change meanwhile, so a peer in the snapshot may have been stopped.
std::vector<PeerHandle> Device::peersSnapshot() const {
  std::shared_lock lock(configMu_);
  std::vector<PeerHandle> peers;
  peers.reserve(peers_.size());
  for (const auto& [key, peer] : peers_) peers.push_back(peer);
  return peers;
}

Error Device::up() {
  std::lock_guard lock(stateMu_);
  if (closing_ || closed_) return Error("device: closed");
  if (up_) return Error();
  std::uint16_t port;
  {
    std::shared_lock config(configMu_);
    port = configuredPort_;
  }
  Result<std::uint16_t> bound = bind_->open(port);
  if (!bound.ok()) return Error::wrap("device up", bound.error());
  up_ = true;
  tunIndex_ = ::if_nametoindex(tun_->name().c_str());
  for (const PeerHandle& peer : peersSnapshot()) startPeer(peer);
  threads_.emplace_back([this] { tunReader(); });
  for (std::size_t socket = 0; socket < UdpBind::socketCount; ++socket) {
    threads_.emplace_back([this, socket] { udpReader(socket); });
  }
  threads_.emplace_back([this] { handshakeWorker(); });
  if (timerThread_) threads_.emplace_back([this] { timerLoop(); });
  LinkWatcher::Handlers handlers;
  handlers.mtuChanged = [this](int mtu) {
    if (mtu != tun_->mtu()) log_.verbosef("interface MTU is now %d", mtu);
    tun_->setMtu(mtu);
  };
  handlers.routesChanged = [this] { routesVersion_.fetch_add(1, std::memory_order_relaxed); };
  handlers.removed = [this] { stopAfterFailure("interface " + tun_->name() + " is gone"); };
  // Closing the TUN takes the interface down on its way out: no news.
  handlers.upChanged = [this](bool linkUp) {
    if (!closing_ && onLinkChanged_) onLinkChanged_(linkUp);
  };
  handlers.lost = [this] {
    if (!closing_ && onLost_) onLost_();
  };
  handlers.movedAway = [this] {
    log_.verbosef("interface %s moved to another network namespace; the UDP sockets stay in this one",
                  tun_->name().c_str());
  };
  Error watching = linkWatcher_.start(tun_->name(), std::move(handlers));
  if (watching) log_.verbosef("not following the interface and routes: %s", watching.text().c_str());
  log_.verbosef("device up on %s, UDP port %u", tun_->name().c_str(), unsigned(*bound));
  return Error();
}

void Device::stopThreads() {
  {
    // Setting closing_ under the mutex keeps a thread that has just tested it from going to sleep
    // after the notification.
    std::lock_guard lock(stateMu_);
    closing_ = true;
    timerWake_.notify_all();
    stopWake_.notify_all();
  }
  // Closing the TUN and the sockets wakes their readers; the workers wait on
  // condition variables that see closing_.
  tun_->close();
  bind_->close();
  std::lock_guard lock(handshakeMu_);
  handshakeReady_.notify_all();
}

void Device::stopAfterFailure(const std::string& why) {
  // Only the first caller gets past this, so one failure is reported however many threads hit it,
  // and none once close() has begun stopping the threads.
  if (closing_.exchange(true)) return;
  log_.errorf("%s; the device stops", why.c_str());
  stopThreads();
  if (onStopped_) onStopped_(why);
}

void Device::noteTunWrite(const Error& err) {
  // Only an interface that is gone stops the device. One that is down (`ip
  // link set ... down`, or just moved to another namespace) refuses every
  // write until it is up again, and any other failure is one batch's.
  if (!err || closing_) return;
  if (tunGone(err.code())) return stopAfterFailure(err.text());
  if (tunDown(err.code())) {
    log_.errorf("interface %s is down: packets from peers are dropped until it is up", tun_->name().c_str());
    return;
  }
  log_.errorf("%s", err.text().c_str());
}

// Returns false when the device is closing, which also ends the wait early. The pause doubles up
// to the limit: starting at 100 ms, the waits are 100, 200, 400, 500 and then 500 ms each time.
bool Device::pauseBeforeRetry(Clock::duration& pause) {
  constexpr Clock::duration longestPause = std::chrono::milliseconds(500);
  std::unique_lock lock(stateMu_);
  const bool stopped = stopWake_.wait_for(lock, pause, [this] { return closing_.load(); });
  pause = std::min(pause * 2, longestPause);
  return !stopped;
}

// Must not be called from one of the device's own threads, which would then join itself.
void Device::close() {
  {
    // Released before stopThreads(), which takes the same mutex, and before the joins, since the
    // timer thread needs it to finish.
    std::lock_guard lock(stateMu_);
    if (closed_) return;
    closed_ = true;
  }
  stopThreads();
  linkWatcher_.stop();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  // Keys are wiped only after the joins, when none of the joined threads can still be using a
  // peer.
  for (const PeerHandle& peer : peersSnapshot()) {
    std::lock_guard lock(peer->mu);
    peer->running = false;
    peer->timers.stop();
    zeroKeysLocked(*peer);
  }
  up_ = false;
}

void Device::startPeer(const PeerHandle& peer) {
  if (!up_) return;
  std::lock_guard lock(peer->mu);
  // A peer already running keeps its timers as they are.
  if (peer->running) return;
  peer->running = true;
  peer->timers.setPersistentKeepalive(peer->persistentKeepalive, now());
  noteTimers(*peer);
}

// The caller holds peer.mu. The index has to leave sessions_ before clear(), which forgets it.
void Device::abandonHandshakeLocked(Peer& peer) {
  if (std::optional<std::uint32_t> pending = peer.handshake.pendingLocalIndex()) sessions_.remove(*pending);
  peer.handshake.clear();
}

void Device::zeroKeysLocked(Peer& peer) {
  forgetKeypairs(peer.keypairs.clear());
  abandonHandshakeLocked(peer);
  peer.staged.clear();
}

// Unlike zeroKeysLocked(), this leaves the staged packets in place.
void Device::expireKeypairsLocked(Peer& peer) {
  abandonHandshakeLocked(peer);
  peer.keypairs.expireForSending();
  peer.lastHandshakeSent.reset();
}

std::vector<PeerCounters> Device::peerCounters() const {
  std::shared_lock lock(configMu_);
  std::vector<PeerCounters> counters;
  for (const PeerHandle& peer : peersInOrderLocked()) {
    counters.push_back({peer->publicKey, peer->rxBytes, peer->txBytes, peer->lastHandshakeNs});
  }
  return counters;
}

void Device::advanceSendCounter(const PublicKey& key, std::uint64_t counter) {
  std::shared_lock lock(configMu_);
  auto it = peers_.find(key);
  if (it == peers_.end()) return;
  if (std::shared_ptr<Keypair> current = it->second->keypairs.current()) current->advanceSendCounter(counter);
}

void Device::noteTimers(const Peer& peer) {
  std::optional<TimePoint> next = peer.timers.nextDeadline();
  // Wakes the timer thread only for a deadline earlier than its planned wake. If it sleeps for
  // another second, a deadline 200 ms away wakes it and one 5 s away does not.
  if (next && next->time_since_epoch().count() < plannedWake_.load(std::memory_order_relaxed)) {
    timersKicked_ = true;
    timerWake_.notify_one();
  }
}

void Device::runTimers() {
  for (const PeerHandle& peer : peersSnapshot()) {
    TimerActions actions;
    {
      std::lock_guard lock(peer->mu);
      if (!peer->running) continue;
      actions = peer->timers.due(now());
      // A handshake is due because the peer went quiet or did not answer:
      // the address we send from may be what no longer gets through (a
      // filtered or deprecated address, NAT state tied to it), so the retry
      // leaves from the one the routing table picks.
      if (actions.retransmitHandshake || actions.newHandshake) peer->forgetSourceLocked();
      if (actions.giveUp) {
        log_.verbosef("handshake with a peer did not complete after %d attempts; giving up",
                      MAX_TIMER_HANDSHAKES + 2);
        peer->staged.clear();
      }
    }
    if (actions.retransmitHandshake) sendInitiation(peer, true);
    if (actions.newHandshake) sendInitiation(peer, false);
    if (actions.sendKeepalive) sendKeepalive(peer);
    if (actions.zeroKeys) {
      std::lock_guard lock(peer->mu);
      zeroKeysLocked(*peer);
    }
  }
}

void Device::timerLoop() {
  // The longest sleep: a clock moved by hand (tests) is noticed this late.
  constexpr auto maximumSleep = std::chrono::seconds(1);
  std::unique_lock lock(stateMu_);
  TimePoint dropsReported = now();
  while (!closing_) {
    lock.unlock();
    runTimers();
    // At most one line a second, however often the timers run.
    if (now() - dropsReported >= std::chrono::seconds(1)) {
      dropsReported = now();
      const SendDrops drops = bind_->takeDrops();
      if (drops.any()) {
        log_.errorf("datagrams dropped: %llu no buffer space, %llu refused (too large, or a bad address or port), "
                    "%llu to a family without a socket",
                    static_cast<unsigned long long>(drops.noBuffer), static_cast<unsigned long long>(drops.refused),
                    static_cast<unsigned long long>(drops.noSocket));
      }
      if (drops.wholeRefused > 0) {
        log_.errorf("dropped %llu datagrams carrying another tunnel's datagrams: too large for the path, and never "
                    "fragmented (where tunnels route into each other, this ends the loop)",
                    static_cast<unsigned long long>(drops.wholeRefused));
      }
    }
    TimePoint wake = now() + maximumSleep;
    for (const PeerHandle& peer : peersSnapshot()) {
      std::lock_guard peerLock(peer->mu);
      if (std::optional<TimePoint> next = peer->timers.nextDeadline()) wake = std::min(wake, *next);
    }
    plannedWake_ = wake.time_since_epoch().count();
    const auto sleep = std::clamp<Clock::duration>(wake - now(), Clock::duration::zero(), maximumSleep);
    lock.lock();
    timerWake_.wait_for(lock, sleep, [this] { return closing_ || timersKicked_; });
    timersKicked_ = false;
  }
}

}  // namespace wg
