/*
 * Builds the peer in its constructor by running ip, sh, wg and wireguard-go as child processes,
 * with mustRun turning a failed command into an exception. The order matters: the veth pair first,
 * then the key files, then wireguard-go, whose control socket must exist before wg can configure
 * wg0. The state folder links these steps, holding both the key files and that socket.
 */
#include "tests/system/wireguard_peer.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace systemtest {
namespace {

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `argv` and throws unless it succeeded; its standard output.
std::string mustRun(const NetNamespace& ns, const std::vector<std::string>& argv) {
  Ran ran = runIn(ns, argv);
  // A command that timed out has an empty status, which also compares unequal to 0 and so throws.
  // The message reads argv[1], so `argv` needs at least two elements.
  if (ran.status != 0) throw std::runtime_error("failed in " + ns.name() + ": " + argv[0] + " " + argv[1]);
  return ran.out;
}

}  // namespace

Ran runIn(const NetNamespace& ns, const std::vector<std::string>& argv) {
  Process p(ns, argv);
  std::optional<int> status = p.waitExit(20s);
  return {status, p.out()};
}

std::vector<std::string> WireguardPeer::withOwnRunFolder(std::vector<std::string> argv) const {
  return withRunFolder(state_.path(), std::move(argv));
}

WireguardPeer::WireguardPeer(const NetNamespace& app) : ns_("peer") {
  mustRun(ns_, {"ip", "link", "add", "veth-app", "netns", app.name(), "type", "veth", "peer", "name",
                "veth-peer", "netns", ns_.name()});
  mustRun(app, {"ip", "address", "add", "10.250.0.1/24", "dev", "veth-app"});
  mustRun(app, {"ip", "link", "set", "veth-app", "up"});
  mustRun(ns_, {"ip", "address", "add", "10.250.0.2/24", "dev", "veth-peer"});
  mustRun(ns_, {"ip", "link", "set", "veth-peer", "up"});

  // `sh -c` takes the argument after the script as $0, here the key file's path. The private key
  // goes into that file and the public key to standard output.
  const std::string keyPair = "umask 077; wg genkey >\"$0\"; wg pubkey <\"$0\"";
  const std::string appKey = state_.path() + "/app.key", peerKey = state_.path() + "/peer.key";
  mustRun(ns_, {"sh", "-c", keyPair, appKey});
  appPrivateKey_ = firstLine(fileText(appKey));
  publicKey_ = firstLine(mustRun(ns_, {"sh", "-c", keyPair, peerKey}));
  std::string appPublicKey = firstLine(mustRun(ns_, {"sh", "-c", "wg pubkey <\"$0\"", appKey}));

  // Foreground mode keeps wireguard-go from detaching, so wireguardGo_ stays tied to the running
  // process and its error output.
  wireguardGo_ = std::make_unique<Process>(ns_, withOwnRunFolder({"wireguard-go", "wg0"}),
                                           std::map<std::string, std::string>{
                                               {"WG_PROCESS_FOREGROUND", "1"}, {"LOG_LEVEL", "error"}});
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!std::filesystem::exists(state_.path() + "/wg0.sock")) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("wireguard-go gave no control socket: " + wireguardGo_->err());
    }
    std::this_thread::sleep_for(50ms);
  }
  mustRun(ns_, withOwnRunFolder({"wg", "set", "wg0", "listen-port", "51820", "private-key", peerKey, "peer",
                                 appPublicKey, "allowed-ips", "10.99.0.2/32"}));
  mustRun(ns_, {"ip", "address", "add", "10.99.0.1/24", "dev", "wg0"});
  mustRun(ns_, {"ip", "link", "set", "wg0", "up"});
}

std::string WireguardPeer::show(const std::string& field) const {
  std::vector<std::string> argv = {"wg", "show", "wg0"};
  if (!field.empty()) argv.push_back(field);
  // The exit status is dropped: a failing wg does not throw here, and the caller gets whatever it
  // printed.
  return runIn(ns_, withOwnRunFolder(argv)).out;
}

}  // namespace systemtest
