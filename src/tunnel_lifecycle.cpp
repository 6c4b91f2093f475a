// Bringing the one tunnel up and taking it down.
//
// A tunnel is built in three layers, in this order: the TUN interface, the
// engine device on it, then the interface's address, MTU and routes. Once the
// device exists it owns the TUN interface, so every later failure closes the
// device alone. The tunnel record is stored only when every layer stands.
#include "src/daemon.hpp"
#include "src/validate.hpp"

Error Daemon::up(TunnelConfig request) {
  const Deadline change = changeDeadline();
  Result<ValidatedTunnel> valid = validate(request);
  if (!valid.ok()) return valid.error();
  int mtu = static_cast<int>(request.MTU);

  std::lock_guard<std::mutex> hold(mu);
  downLocked(change);

  Result<std::unique_ptr<TunInterface>> tun = engine_.createTun("utun", mtu);
  if (!tun.ok()) return Error::wrap("could not create the network interface", tun.error());
  Result<std::string> name = (*tun)->name();
  if (!name.ok()) {
    (*tun)->close();
    return name.error();
  }

  const std::uint64_t serial = ++tunnelsMade_;
  auto linkReports = std::make_shared<LinkReports>();
  std::unique_ptr<TunnelDevice> dev = engine_.createDevice(
      std::move(*tun), engineLogHook(), engineStopHook(serial, linkReports), engineLinkHook(serial, linkReports));
  if (Error err = dev->set(valid->engineConfig)) {
    dev->close();
    return Error::wrap("wireguard config", err);
  }
  if (Error err = dev->up()) {
    dev->close();
    return err;
  }
  // On failure, closing the device removes the interface and with it every
  // route that goes through it; routes elsewhere were never ours to delete.
  Result<std::vector<Ipv4Prefix>> added =
      configureInterface(Commands(commands_, change), *name, valid->prefix, mtu, valid->routes);
  if (!added.ok()) {
    dev->close();
    return Error::wrap("could not set the address", added.error());
  }

  auto since = std::chrono::system_clock::now();
  setCurLocked(std::shared_ptr<Tunnel>(new Tunnel{std::move(dev), *name, std::move(request), valid->prefix,
                                                  std::move(valid->routes), std::move(*added), since, serial,
                                                  std::move(linkReports)}));
  log.printf("up: %s %s, %zu route(s)", cur->name.c_str(), cur->prefix.text().c_str(),
             cur->routes.size());
  return Error();
}

void Daemon::downLocked() { downLocked(Deadline::never()); }

void Daemon::downLocked(const Deadline& change) {
  if (!cur) return;
  std::shared_ptr<Tunnel> going = cur;
  // Withdrawn first: from the first route deleted on, it no longer protects.
  setCurLocked(nullptr);
  // A hung route(8) must leave the change that brings a new tunnel up most
  // of its time, and a bring-down after a change that ran out still tries.
  Deadline deletions = Deadline::after(bringDownTimeLimit, "the bring-down").earlierOf(change);
  unconfigureInterface(Commands(commands_, deletions), going->name, going->addedRoutes);
  going->dev->close();
  log.printf("down: %s", going->name.c_str());
}

void Daemon::down() {
  std::lock_guard<std::mutex> hold(mu);
  downLocked();
}

std::shared_ptr<Tunnel> Daemon::current() {
  std::lock_guard<std::mutex> hold(curMu_);
  return cur;
}

void Daemon::setCurLocked(std::shared_ptr<Tunnel> tunnel) {
  std::lock_guard<std::mutex> hold(curMu_);
  cur = std::move(tunnel);
}

EngineErrorLog Daemon::engineLogHook() {
  return [&log = log](const std::string& message) { log.print("wireguard: " + message); };
}

EngineStopHook Daemon::engineStopHook(std::uint64_t serial, std::shared_ptr<LinkReports> reports) {
  // The hook holds the lane, not the daemon: the engine's thread must never
  // drop the daemon's last owner, whose end closes the device it runs for.
  return [lane = changes, weak = weak_from_this(), serial, reports = std::move(reports)](const std::string& reason) {
    reports->noteStopped();
    lane->post([weak, serial, reason] {
      if (std::shared_ptr<Daemon> d = weak.lock()) d->deviceStopped(serial, reason);
    });
  };
}

EngineLinkHook Daemon::engineLinkHook(std::uint64_t serial, std::shared_ptr<LinkReports> reports) {
  return [lane = changes, weak = weak_from_this(), serial, reports = std::move(reports)](LinkChange change) {
    if (!reports->note(change)) return;  // the pending pass will see this report too
    lane->post([weak, serial] {
      if (std::shared_ptr<Daemon> d = weak.lock()) d->linkChanged(serial);
    });
  };
}

void Daemon::deviceStopped(std::uint64_t serial, const std::string& reason) {
  std::lock_guard<std::mutex> hold(mu);
  if (!cur || cur->serial != serial) return;
  log.print("wireguard: the device stopped (" + reason + "); taking the tunnel down");
  downLocked();
}
