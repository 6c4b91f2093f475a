// Bringing the one tunnel up and taking it down.
//
// A tunnel is built in three layers, in this order: the TUN interface, the
// engine device on it, then the interface's address, MTU and routes. Once the
// device exists it owns the TUN interface, so every later failure closes the
// device alone. The tunnel record is stored only when every layer stands.
#include <functional>
#include <system_error>
#include <thread>

#include "src/daemon.hpp"
#include "src/validate.hpp"

Error Daemon::up(TunnelConfig request) {
  Result<ValidatedTunnel> valid = validate(request);
  if (!valid.ok()) return valid.error();
  int mtu = static_cast<int>(request.MTU);

  std::lock_guard<std::mutex> hold(mu);
  downLocked();

  Result<std::unique_ptr<TunInterface>> tun = engine_.createTun("utun", mtu);
  if (!tun.ok()) return Error::wrap("could not create the network interface", tun.error());
  Result<std::string> name = (*tun)->name();
  if (!name.ok()) {
    (*tun)->close();
    return name.error();
  }

  const std::uint64_t serial = ++tunnelsMade_;
  auto linkReports = std::make_shared<LinkReports>();
  std::unique_ptr<TunnelDevice> dev = engine_.createDevice(std::move(*tun), engineLogHook(), engineStopHook(serial),
                                                           engineLinkHook(serial, linkReports));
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
  Result<std::vector<Ipv4Prefix>> added = configureInterface(commands_, *name, valid->prefix, mtu, valid->routes);
  if (!added.ok()) {
    dev->close();
    return Error::wrap("could not set the address", added.error());
  }

  auto since = std::chrono::system_clock::now();
  cur.reset(new Tunnel{std::move(dev), *name, std::move(request), valid->prefix,
                       std::move(valid->routes), std::move(*added), since, serial, std::move(linkReports)});
  log.printf("up: %s %s, %zu route(s)", cur->name.c_str(), cur->prefix.text().c_str(),
             cur->routes.size());
  return Error();
}

void Daemon::downLocked() {
  if (!cur) return;
  unconfigureInterface(commands_, cur->name, cur->addedRoutes);
  cur->dev->close();
  log.printf("down: %s", cur->name.c_str());
  cur.reset();
}

EngineErrorLog Daemon::engineLogHook() {
  return [&log = log](const std::string& message) { log.print("wireguard: " + message); };
}

namespace {

// Runs `work` on the daemon from a detached thread, if the daemon still
// exists by then. The reason when no thread could be made, else empty.
std::string onOwnThread(std::weak_ptr<Daemon> weak, std::function<void(Daemon&)> work) {
  try {
    std::thread([weak = std::move(weak), work = std::move(work)] {
      if (std::shared_ptr<Daemon> d = weak.lock()) work(*d);
    }).detach();
    return "";
  } catch (const std::system_error& e) {
    return e.what();
  }
}

}  // namespace

EngineStopHook Daemon::engineStopHook(std::uint64_t serial) {
  return [weak = weak_from_this(), serial](const std::string& reason) {
    std::string failure = onOwnThread(weak, [serial, reason](Daemon& d) { d.deviceStopped(serial, reason); });
    if (failure.empty()) return;
    // No thread to spare: the tunnel stays until the next /down or /up.
    if (std::shared_ptr<Daemon> d = weak.lock()) {
      d->log.print("wireguard: the device stopped (" + reason + "); cannot take the tunnel down now: " + failure);
    }
  };
}

EngineLinkHook Daemon::engineLinkHook(std::uint64_t serial, std::shared_ptr<LinkReports> reports) {
  return [weak = weak_from_this(), serial, reports = std::move(reports)](bool up) {
    if (!reports->note(up)) return;  // the pending pass will see this report too
    std::string failure = onOwnThread(weak, [serial](Daemon& d) { d.linkChanged(serial); });
    if (failure.empty()) return;
    reports->passNotStarted();
    if (std::shared_ptr<Daemon> d = weak.lock()) {
      d->log.print(std::string("link: went ") + (up ? "up" : "down") + "; cannot act on it now: " + failure);
    }
  };
}

void Daemon::deviceStopped(std::uint64_t serial, const std::string& reason) {
  std::lock_guard<std::mutex> hold(mu);
  if (!cur || cur->serial != serial) return;
  log.print("wireguard: the device stopped (" + reason + "); taking the tunnel down");
  downLocked();
}
