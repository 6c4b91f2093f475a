// Where a peer is and where we answer it from. The endpoint follows the
// source of the peer's latest authenticated packet, together with the local
// address that packet arrived at; datagrams to the peer leave from that
// address, so a peer that wrote to one of several addresses of ours sees its
// answers come from it. When that address goes away, the routing table picks
// the source again.
#include <cerrno>

#include "engine/device.hpp"

namespace wg {

void Device::updateEndpoint(Peer& peer, const Endpoint& source) { peer.endpoint = source; }

Error Device::sendToEndpoint(Peer& peer, std::span<Datagram> datagrams) {
  Error err = bind_->send(datagrams);
  if (!err || datagrams.empty() || !datagrams[0].endpoint.source()) return err;
  // Which error a source that is no longer ours gives depends on the system
  // and the family (EINVAL, EADDRNOTAVAIL, ENETUNREACH on Linux). Try once
  // without it: only when that works was the source at fault.
  const std::optional<IpAddress> failed = datagrams[0].endpoint.source();
  for (Datagram& datagram : datagrams) datagram.endpoint.setSource(std::nullopt);
  if (Error retried = bind_->send(datagrams)) return retried;
  {
    std::lock_guard lock(peer.mu);
    if (peer.endpoint && peer.endpoint->source() == failed) peer.endpoint->setSource(std::nullopt);
  }
  log_.verbosef("cannot send from %s any more; the routing table picks the source", failed->text().c_str());
  return Error();
}

}  // namespace wg
