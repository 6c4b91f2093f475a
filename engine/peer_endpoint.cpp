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
// interface makes the routing table pick the source. The verdict is kept per
// peer until the endpoint or the routing table changes. An IPv6 source is
// kept while the address is ours, whatever the route (the kernel does the
// same): sending from one that is gone fails, and the send is made again
// without it.
#include <cerrno>

#include "engine/device.hpp"
#include "engine/route_lookup.hpp"

namespace wg {

void Device::updateEndpoint(Peer& peer, const Endpoint& source) { peer.endpoint = source; }

Error Device::sendToEndpoint(Peer& peer, std::span<Datagram> datagrams) {
  std::size_t handled = 0;
  Error err = bind_->send(datagrams, &handled);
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
  Peer::SourceCheck checked;
  {
    std::lock_guard lock(peer.mu);
    endpoint = peer.endpoint;
    checked = peer.sourceCheck;
  }
  if (!endpoint || !endpoint->source() || endpoint->sourceInterface() == 0) return endpoint;
  if (endpoint->family() == IpFamily::v6) return endpoint;
  const std::uint64_t version = routesVersion_.load(std::memory_order_relaxed);
  const bool current = checked.routesVersion == version && checked.source == endpoint->source() &&
                       checked.interfaceIndex == endpoint->sourceInterface();
  if (!current) {
    checked = {endpoint->source(), endpoint->sourceInterface(), version, sourceStillRoutes(*endpoint)};
    if (!checked.keep) log_.verbosef("the route to a peer leaves elsewhere; the routing table picks the source");
    std::lock_guard lock(peer.mu);
    peer.sourceCheck = checked;
  }
  if (!checked.keep) endpoint->setSource(std::nullopt);
  return endpoint;
}

bool Device::sourceStillRoutes(const Endpoint& endpoint) {
  std::uint32_t mark;
  {
    std::shared_lock lock(configMu_);
    mark = fwmark_;
  }
  Result<unsigned> route = routeInterface(endpoint.address(), *endpoint.source(), mark);
  if (route.ok()) return *route == endpoint.sourceInterface();
  // Nothing leads there at all: the source is not what is wrong.
  return route.error().code() != EINVAL && route.error().code() != EADDRNOTAVAIL;
}

}  // namespace wg
