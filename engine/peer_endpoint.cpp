// Where a peer is and where we answer it from. The endpoint follows the
// source of the peer's latest authenticated packet, together with the local
// address that packet arrived at; datagrams to the peer leave from that
// address, so a peer that wrote to one of several addresses of ours sees its
// answers come from it. When that address goes away, the routing table picks
// the source again.
//
// As the kernel's WireGuard does, an IPv4 source is kept only while the
// route to the peer (from that source) leaves through the interface the
// peer's datagram arrived on: a new, preferred route through another
// interface makes the routing table pick the source. An IPv6 source is kept
// while the address is ours, whatever the route (the kernel does the same):
// sending from one that is gone fails, and the send is made again without it.
//
// A route into the tunnel that covers the peer's endpoint (a private range
// routed into the tunnel that holds the server's own address) would take
// our datagrams to the peer back into the tunnel, sealed for the same peer
// and sent again. Then they leave by the interface of the most specific
// route that does not go into the tunnel, named on each datagram, so they
// take the path they took before the tunnel's routes came; the kernel still
// picks the gateway on that interface, and the choice follows the routing
// table as it changes. Nothing is added to the system's tables, so nothing
// stays behind. With no such route (the network is gone) they are dropped,
// and one line a second says so. An endpoint that the tunnel leads to by way
// of another peer is no loop but an onion: its datagrams go into the tunnel,
// sealed again for that peer, as the kernel's WireGuard sends them.
//
// Both verdicts are kept per peer until the endpoint, the routing table or
// the peers' allowed IPs change; a failed send asks for a new look at most
// once a second, so nothing on the packet path reads the routing table more
// often than it changes.
#include <net/if.h>

#include <cerrno>

#include "engine/device.hpp"
#include "engine/netmon/route_lookup.hpp"

namespace wg {
namespace {

bool sourceNotOurs(int code) { return code == EINVAL || code == EADDRNOTAVAIL; }

std::string interfaceName(unsigned index) {
  char name[IF_NAMESIZE];
  return ::if_indextoname(index, name) ? std::string(name) : "interface " + std::to_string(index);
}

}  // namespace

void Device::updateEndpoint(Peer& peer, const Endpoint& source) { peer.endpoint = source; }

Error Device::sendToEndpoint(Peer& peer, std::span<Datagram> datagrams) {
  std::size_t handled = 0;
  Error err = bind_->send(datagrams, &handled);
  // The interface named may have gone or lost its routes without a word
  // from the system: look again before the next send.
  if (err && !datagrams.empty() && datagrams[0].endpoint.sendInterface() != 0) recheckPathsSoon();
  if (!err || datagrams.empty() || !datagrams[0].endpoint.source()) return err;
  // Which error a source that is no longer ours gives depends on the system
  // and the family (EINVAL, EADDRNOTAVAIL, ENETUNREACH on Linux). Try once
  // without it, from the first datagram that did not go out: only when that
  // works was the source at fault.
  const std::optional<IpAddress> failed = datagrams[0].endpoint.source();
  const std::span<Datagram> rest = datagrams.subspan(handled);
  for (Datagram& datagram : rest) datagram.endpoint.setSource(std::nullopt);
  if (Error retried = bind_->send(rest)) return retried;
  {
    std::lock_guard lock(peer.mu);
    if (peer.endpoint && peer.endpoint->source() == failed) peer.endpoint->setSource(std::nullopt);
  }
  log_.verbosef("cannot send from %s any more; the routing table picks the source", failed->text().c_str());
  return Error();
}

std::optional<Endpoint> Device::sendingEndpoint(Peer& peer) {
  std::optional<Endpoint> endpoint;
  Peer::PathCheck checked;
  {
    std::lock_guard lock(peer.mu);
    endpoint = peer.endpoint;
    checked = peer.pathCheck;
  }
  if (!endpoint) return endpoint;
  const std::uint64_t version = routesVersion_.load(std::memory_order_relaxed);
  const bool current = checked.routesVersion == version && checked.address == endpoint->address() &&
                       checked.source == endpoint->source() && checked.sourceInterface == endpoint->sourceInterface();
  if (!current) {
    const Peer::PathCheck fresh = checkPath(peer, *endpoint, version);
    if (fresh.sendInterface != checked.sendInterface && fresh.sendInterface != 0) {
      log_.verbosef("the route to %s goes into the tunnel; datagrams to the peer leave by %s",
                    endpoint->address().text().c_str(), interfaceName(fresh.sendInterface).c_str());
    }
    if (!fresh.keepSource) log_.verbosef("the route to a peer leaves elsewhere; the routing table picks the source");
    checked = fresh;
    std::lock_guard lock(peer.mu);
    peer.pathCheck = checked;
  }
  if (checked.noWayOut) {
    // Routes that come back with the network may come without a word.
    recheckPathsSoon();
    log_.errorf("no route to %s outside the tunnel, whose routes cover it; datagrams to the peer are dropped until "
                "there is one",
                endpoint->address().text().c_str());
    return std::nullopt;
  }
  if (!checked.keepSource) endpoint->setSource(std::nullopt);
  endpoint->setSendInterface(checked.sendInterface);
  return endpoint;
}

Peer::PathCheck Device::checkPath(Peer& peer, const Endpoint& endpoint, std::uint64_t routesVersion) {
  Peer::PathCheck checked{endpoint.address(), endpoint.source(), endpoint.sourceInterface(), routesVersion};
  const bool checkSource = endpoint.source() && endpoint.sourceInterface() != 0;
  const unsigned tunnel = tunIndex_.load(std::memory_order_relaxed);
  if (!checkSource && tunnel == 0) return checked;
  std::uint32_t mark;
  bool loopsBack;
  {
    std::shared_lock lock(configMu_);
    mark = fwmark_;
    // Into the tunnel, the datagram is sealed for whichever peer's allowed
    // IPs hold the endpoint: this one again (a loop), or none (an ICMP
    // unreachable), or another peer, which carries it on (an onion).
    const PeerHandle* owner = allowedIps_.lookup(endpoint.address());
    loopsBack = !owner || owner->get() == &peer;
  }
  const Result<unsigned> fromSource = routeInterface(endpoint.address(), endpoint.source(), mark);
  const bool sourceGone = endpoint.source() && !fromSource.ok() && sourceNotOurs(fromSource.error().code());
  const Result<unsigned> route = sourceGone ? routeInterface(endpoint.address(), std::nullopt, mark) : fromSource;
  if (tunnel != 0 && loopsBack && route.ok() && *route == tunnel) {
    Result<unsigned> outside = routeInterfaceAvoiding(endpoint.address(), tunnel);
    checked.sendInterface = outside.ok() ? *outside : 0;
    checked.noWayOut = !outside.ok();
  }
  if (checkSource) {
    // Nothing leading there at all is not the source's fault.
    const unsigned leaves = checked.sendInterface != 0 ? checked.sendInterface : (fromSource.ok() ? *fromSource : 0u);
    const bool sameWay = endpoint.family() == IpFamily::v6 || leaves == endpoint.sourceInterface();
    checked.keepSource = !sourceGone && (!fromSource.ok() || sameWay);
  }
  return checked;
}

void Device::recheckPathsSoon() {
  const Clock::rep t = now().time_since_epoch().count();
  Clock::rep last = lastForcedRecheck_.load(std::memory_order_relaxed);
  if (t - last < Clock::duration(std::chrono::seconds(1)).count()) return;
  if (lastForcedRecheck_.compare_exchange_strong(last, t, std::memory_order_relaxed)) {
    routesVersion_.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace wg
