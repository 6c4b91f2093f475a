// The tunnel's interface going down and coming back up. Both hosts take every
// route through an interface away when it goes down and give none of the
// helper's back when it comes up, so the tunnel carries nothing until the
// daemon puts its configuration back; until then it is not reported as up.
#include <algorithm>

#include "src/daemon.hpp"
#include "src/text.hpp"

namespace {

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
  // The link coming up while the tunnel is made is no news.
  if (!link.up || !cur->linkDown) return;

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
  log.print("link: " + cur->name + " came back up; restored " + restoredText(*restored, cur->prefix, mtu));
}
