// A TUN interface: the operating system's end of the tunnel. Packets are raw
// IPv4/IPv6 datagrams without any link or protocol-family header.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>

#include "common/error.hpp"
#include "engine/base/data_path.hpp"
#include "engine/base/packet.hpp"

namespace wg {

class Tun {
 public:
  virtual ~Tun() = default;

  // The name the system gave the interface (e.g. utun4).
  virtual const std::string& name() const = 0;
  // The interface's MTU: the one it was created with until the system
  // reports a change (setMtu, from the device's watcher of the interface).
  int mtu() const { return mtu_.load(std::memory_order_relaxed); }
  void setMtu(int mtu) { mtu_.store(mtu, std::memory_order_relaxed); }

  // Blocks until at least one packet is ready, then fills up to
  // packets.size() entries (each packet's size set; capacity respected;
  // longer packets are truncated away and dropped). Returns how many were
  // filled, or an error once the interface is closed or broken; an error of
  // a failed read carries its errno value (Error::code). One reader at a
  // time.
  virtual Result<std::size_t> read(std::span<PacketRef> packets) = 0;

  // Hands every packet to the system; a packet the system refuses for itself
  // is dropped. A failure carries its errno value (Error::code). Safe to
  // call from one writer thread while another reads.
  virtual Error write(std::span<const PacketRef> packets) = 0;

  // Releases the interface; a blocked read returns an error. Idempotent.
  virtual void close() = 0;

 protected:
  explicit Tun(int mtu) : mtu_(mtu) {}

 private:
  std::atomic<int> mtu_;
};

// Whether a TUN read or write that failed with this errno value (0: the
// interface was closed) means the interface is gone, rather than that one
// packet or call failed.
bool tunGone(int code);

// Whether a TUN write that failed with this errno value was refused because
// the interface is down (Linux says EIO): the packets are lost, and the
// interface carries traffic again once it is up.
bool tunDown(int code);

// Creates a TUN interface on this host with the given name and MTU. On Linux
// and macOS the name "utun" lets the system choose the unit number. The
// portable path leaves the Linux offloads off (one packet per read or write).
Result<std::unique_ptr<Tun>> createTun(const std::string& name, int mtu, DataPath path = DataPath::native);

}  // namespace wg
