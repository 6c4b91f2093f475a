// The thin layer between the daemon and the WireGuard engine. The daemon sees
// only these interfaces, so tests can stand in for the engine.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"

// A TUN interface created by the engine.
class TunInterface {
 public:
  virtual ~TunInterface() = default;
  // The name the system gave the interface, such as utun4.
  virtual Result<std::string> name() = 0;
  // Closes the interface; used only when no device has taken it over.
  virtual void close() = 0;
};

// A running engine device. It owns its TUN interface and UDP transport.
class TunnelDevice {
 public:
  virtual ~TunnelDevice() = default;
  // Applies one set operation of the configuration protocol.
  virtual Error set(const std::string& config) = 0;
  virtual Error up() = 0;
  // The get operation's key=value text.
  virtual Result<std::string> get() = 0;
  // Stops the device's threads and closes its TUN interface and transport.
  virtual void close() = 0;
};

// Receives each of the engine's error messages, already formatted. Called from
// the engine's own threads.
using EngineErrorLog = std::function<void(const std::string& message)>;

class TunnelEngine {
 public:
  virtual ~TunnelEngine() = default;
  virtual Result<std::unique_ptr<TunInterface>> createTun(const std::string& name, int mtu) = 0;
  // Creates a device (down) on `tun` with the engine's standard UDP transport;
  // verbose output is discarded and error output goes to `errorLog`.
  virtual std::unique_ptr<TunnelDevice> createDevice(std::unique_ptr<TunInterface> tun,
                                                     EngineErrorLog errorLog) = 0;
};
