// The tunnel's interface going down and coming back up, and losing its
// address or a route while it stays up. Both hosts take every route through
// an interface away when it goes down and give none of the helper's back when
// it comes up, and another program may delete any of them at any time (`ip
// route del`, `route delete`, a VPN client): the tunnel carries nothing of
// what is gone until the daemon puts its configuration back, and until then
// it is not reported as up.
#include <algorithm>

#include "src/daemon.hpp"
#include "src/text.hpp"

namespace {

bool nothingRestored(const Restored& restored) {
  return !restored.address && !restored.mtu && restored.routes.empty();
}

// "address 10.99.0.2/24, MTU 1420, route(s) 10.20.0.0/16 192.168.50.0/24", with
// only what was restored; "nothing" when everything was still in place.
std::string restoredText(const Restored& restored, const Ipv4Prefix& prefix, int mtu) {
  std::string text;
  auto item = [&text](const std::string& what) { text += (text.empty() ? "" : ", ") + what; };
  if (restored.address) item("address " + prefix.text());
  if (restored.mtu) item("MTU " + std::to_string(mtu));
  if (!restored.routes.empty()) {
    std::string routes = "route(s)";
    for (const Ipv4Prefix& route : restored.routes) routes += " " + route.text();
    item(routes);
  }
  return text.empty() ? "nothing" : text;
}

// A command's error as part of one log line: route(8) and ip(8) may print
// several lines.
std::string oneLine(const Error& err) {
  std::string text(trimSpace(err.text()));
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

}  // namespace

void Daemon::linkChanged(std::uint64_t serial) {
  std::lock_guard<std::mutex> hold(mu);
  if (!cur || cur->serial != serial) return;
  LinkReports::Folded link = cur->linkReports->take();
  if (link.wentDown && !cur->linkDown) {
    cur->linkDown = true;
    log.printf("link: %s went down; no tunnel until it comes back up", cur->name.c_str());
  }
  // While the link is down nothing can be restored; its return restores
  // whatever was deleted meanwhile too.
  if (!link.up) return;
  if (!cur->linkDown) {
    if (link.lost) restoreLossLocked();
    return;
  }

  const int mtu = static_cast<int>(cur->cfg.MTU);
  Result<Restored> restored =
      restoreInterface(Commands(commands_, changeDeadline()), cur->name, cur->prefix, mtu, cur->addedRoutes);
  if (!restored.ok()) {
    log.print("link: " + cur->name + " came back up but cannot be restored (" + oneLine(restored.error()) +
              "); taking the tunnel down");
    downLocked();
    return;
  }
  cur->linkDown = false;
  cur->linkReports->restored();
  log.print("link: " + cur->name + " came back up; restored " + restoredText(*restored, cur->prefix, mtu));
}

void Daemon::restoreLossLocked() {
  const int mtu = static_cast<int>(cur->cfg.MTU);
  Result<Restored> restored = restoreInterface(commands_, cur->name, cur->prefix, mtu, cur->addedRoutes);
  if (!restored.ok()) {
    log.print("link: " + cur->name + " lost its address or a route and cannot be restored (" +
              oneLine(restored.error()) + "); taking the tunnel down");
    downLocked();
    return;
  }
  cur->linkReports->restored();
  // Something else of the interface's was deleted (a route another program
  // had through it): nothing of ours to put back.
  if (nothingRestored(*restored)) return;

  const auto now = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::time_point>& restores = cur->lossRestores;
  std::erase_if(restores, [&](auto at) { return now - at >= lossRestoreWindow; });
  if (restores.size() >= lossRestoreLimit) {
    log.printf("link: %s keeps losing its address or routes (restored %zu times within %llds); taking the tunnel "
               "down",
               cur->name.c_str(), restores.size(), static_cast<long long>(lossRestoreWindow.count()));
    downLocked();
    return;
  }
  restores.push_back(now);
  log.print("link: " + cur->name + " lost its address or a route; restored " +
            restoredText(*restored, cur->prefix, mtu));
}
