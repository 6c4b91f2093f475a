// The thin layer between the daemon and the WireGuard engine. The daemon sees
// only these interfaces, so tests can stand in for the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace wg {
class Tun;
}

// A TUN interface created by the engine.
class TunInterface {
 public:
  virtual ~TunInterface() = default;
  // The name the system gave the interface, such as utun4.
  virtual Result<std::string> name() = 0;
  // Closes the interface; used only when no device has taken it over.
  virtual void close() = 0;
};

// What the tunnel's peer has exchanged; no key material.
struct PeerCounters {
  std::uint64_t rxBytes = 0;
  std::uint64_t txBytes = 0;
  // Seconds since the Unix epoch of the last completed handshake; 0 when none.
  std::int64_t lastHandshakeSec = 0;
};

// A running engine device. It owns its TUN interface and UDP transport. Its
// operations may be called from any thread.
class TunnelDevice {
 public:
  virtual ~TunnelDevice() = default;
  // Applies one set operation of the configuration protocol; a refusal is an
  // error with the engine's message, which never quotes a key.
  virtual Error set(const std::string& config) = 0;
  // Opens the UDP transport and starts the device's threads.
  virtual Error up() = 0;
  // The get operation's key=value text. It holds the private key: hand it
  // only to the configuration's owner.
  virtual Result<std::string> get() = 0;
  // Each peer's counters, in the order the peers were added.
  virtual Result<std::vector<PeerCounters>> peerCounters() = 0;
  // Stops the device's threads and closes its TUN interface and transport.
  // Idempotent; the destructor does it too.
  virtual void close() = 0;
};

// Receives each of the engine's error messages, already formatted. Called from
// the engine's own threads, at any time until the device is closed.
using EngineErrorLog = std::function<void(const std::string& message)>;

// Told, with the reason, when a device stops on its own (its interface gone,
// or failing for good); the device stays to be closed. Called at most once,
// from one of the engine's threads: it must return soon and must not close
// the device, which waits for that thread.
using EngineStopHook = std::function<void(const std::string& reason)>;

// What the engine reports of a device's interface while it stays.
enum class LinkChange {
  wentDown,  // the interface went down
  cameUp,    // it came back up; not told when it first comes up after its creation
  lost,      // an IPv4 address of it or an IPv4 route through it was deleted
};

// Told each change of the device's interface, in the order the system reports
// them. Called from the thread that follows the interface, with the stop
// hook's limits.
using EngineLinkHook = std::function<void(LinkChange change)>;

class TunnelEngine {
 public:
  virtual ~TunnelEngine() = default;
  // Creates a TUN interface on this host. The name "utun" lets the system
  // choose the unit number; a success means a new interface now exists.
  virtual Result<std::unique_ptr<TunInterface>> createTun(const std::string& name, int mtu) = 0;
  // Creates a device (down) on `tun`, which must come from this engine's
  // createTun and is the device's from now on, with the engine's standard UDP
  // transport on a port the system picks; verbose output is discarded and
  // error output goes to `errorLog`; `stopped` hears when it stops on its
  // own and `linkChanged` when its interface goes down or up or loses its
  // address or a route. While up, it serves `wg show` on the standard socket
  // folder.
  virtual std::unique_ptr<TunnelDevice> createDevice(std::unique_ptr<TunInterface> tun, EngineErrorLog errorLog,
                                                     EngineStopHook stopped, EngineLinkHook linkChanged) = 0;
};

// Our userspace engine (engine/), on this host's TUN interfaces and sockets.
// VELMO_CRYPTO_HELPERS=N runs its crypto on N helper threads (see below).
TunnelEngine& wireguardEngine();


// The device wireguardEngine() builds, on any engine TUN (an in-memory one in
// tests). While up it answers get (never set) on <socketFolder>/<interface>.sock,
// from a thread of its own that never waits for the daemon; no socket when
// `socketFolder` is empty. A socket that cannot be opened is logged to
// `errorLog` and the device works without it. `stopped` and `linkChanged` as
// for createDevice.
std::unique_ptr<TunnelDevice> wireguardDevice(std::unique_ptr<wg::Tun> tun, EngineErrorLog errorLog,
                                              std::string socketFolder = "", EngineStopHook stopped = {},
                                              EngineLinkHook linkChanged = {});
