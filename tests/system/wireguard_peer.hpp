// The far end of a test tunnel: Debian's wireguard-go in a network namespace
// of its own, joined to the app's namespace by a veth pair.
//
//   app namespace                           peer namespace
//   veth 10.250.0.1/24  <----- veth ----->  veth 10.250.0.2/24
//   (the helper's utunN, 10.99.0.2)         wg0 10.99.0.1/24, UDP 51820
//
// The peer knows the app's public key and allows it 10.99.0.2/32; it learns
// the app's endpoint from the first handshake. Everything is removed on
// destruction, also when a test fails.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/system/netns.hpp"

namespace systemtest {

// Runs `argv` in `ns` to its end (at most 20 s); its exit status (nothing if
// it did not end) and standard output.
struct Ran {
  std::optional<int> status;
  std::string out;
};
Ran runIn(const NetNamespace& ns, const std::vector<std::string>& argv);

class WireguardPeer {
 public:
  static constexpr const char* endpoint = "10.250.0.2:51820";
  static constexpr const char* tunnelAddress = "10.99.0.1";

  explicit WireguardPeer(const NetNamespace& app);

  // The key pair the app side must use, and the peer's public key, in base64.
  const std::string& appPrivateKey() const { return appPrivateKey_; }
  const std::string& publicKey() const { return publicKey_; }
  // `wg show` output of the peer's interface; with `field` ("transfer",
  // "latest-handshakes") that field of its one peer alone.
  std::string show(const std::string& field = "") const;
  // The peer's namespace, for tests that change its network.
  const NetNamespace& ns() const { return ns_; }

 private:
  // Runs `argv` in the peer's namespace with its own /run/wireguard, the
  // state folder bound over it so that no other wireguard-go is in the way.
  std::vector<std::string> withOwnRunFolder(std::vector<std::string> argv) const;

  NetNamespace ns_;
  TempFolder state_;
  std::string appPrivateKey_, publicKey_;
  std::unique_ptr<Process> wireguardGo_;
};

}  // namespace systemtest
