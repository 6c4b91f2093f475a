// A stand-in for macOS's IPv4 routing table as ifconfig(8) and route(8) show
// it, for the commands the helper runs. It answers as the real programs and
// XNU do:
// - route exits 0 whatever happens; a refusal is the line
//   "route: writing to routing socket: <reason>" on standard error followed
//   by the result line on standard output (which the pipe buffers until exit);
// - a point-to-point address brings a host route to its destination, which
//   carries no mask, while `route add -inet A/32` adds a net route with an
//   all-ones mask: the radix tree keeps the two apart, and an add is refused
//   ("File exists") only for the same destination and mask;
// - "delete" matches destination and mask alone, as the kernel does,
//   ignoring "-interface";
// - "get" for a destination and mask with an exact entry answers with that
//   entry; with none it answers with the route the kernel would use, the
//   default route through en0 (this stand-in's Mac is on a LAN), so an answer
//   alone says nothing about whose route it is.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "src/ipv4.hpp"

namespace apple {

struct Route {
  std::string destination;  // a net route "10.20.0.0/16" (host bits cleared), a host route "10.99.0.2"
  std::string interface;    // "utun4", "en0"
  bool operator==(const Route&) const = default;
};

class RouteTable {
 public:
  // `routes` beside the default route through en0, which routes() leaves out.
  explicit RouteTable(std::vector<Route> routes = {}) : routes_(std::move(routes)) {}

  // The output of the command {path, args...}, or an error for a command the
  // helper should never run.
  Result<std::string> answer(const std::vector<std::string>& command) {
    if (command.size() == 6 && command[0] == "/sbin/ifconfig" && command[2] == "inet" &&
        command[5] == "alias") {
      // A point-to-point address brings a host route to its destination.
      routes_.push_back({command[4], command[1]});
      interfaces_[command[1]].destinations.push_back(command[4]);
      return std::string();
    }
    if (command.size() == 4 && command[0] == "/sbin/ifconfig" && command[2] == "mtu") {
      interfaces_[command[1]].mtu = command[3];
      return std::string();
    }
    if (command.size() == 2 && command[0] == "/sbin/ifconfig") return show(command[1]);
    if (command.size() >= 2 && command[0] == "/sbin/ifconfig") return std::string();
    if (command.size() == 8 && command[0] == "/sbin/route" && command[1] == "-q" && command[2] == "-n" &&
        command[4] == "-inet" && command[6] == "-interface")
      return change(command[3], command[5], command[7]);
    if (command.size() == 5 && command[0] == "/sbin/route" && command[1] == "-n" && command[2] == "get" &&
        command[3] == "-inet")
      return get(command[4]);
    return Error("route stand-in: unexpected command");
  }

  // Another program's change: `destination` now goes through `interface`.
  void repoint(const std::string& destination, const std::string& interface) {
    find(destination)->interface = interface;
  }

  // Another program's `route delete`.
  void remove(const std::string& destination) { routes_.erase(find(destination)); }

  // Another program's new route.
  void add(const Route& route) { routes_.push_back(route); }

  // What XNU does when a utun goes down and comes back up: going down deletes
  // every route through it (in_ifadown); coming up gives back only each
  // address's host route to its destination (rip_ctlinput).
  void downAndUp(const std::string& interface) {
    closeInterface(interface);
    for (const std::string& destination : interfaces_[interface].destinations)
      routes_.push_back({destination, interface});
  }

  // Closing a utun interface takes every route through it away.
  void closeInterface(const std::string& interface) {
    std::erase_if(routes_, [&](const Route& r) { return r.interface == interface; });
  }

  const std::vector<Route>& routes() const { return routes_; }

 private:
  static constexpr const char* defaultInterface = "en0";

  std::vector<Route>::iterator find(const std::string& destination) {
    return std::find_if(routes_.begin(), routes_.end(),
                        [&](const Route& r) { return r.destination == destination; });
  }

  // route(8) prints a destination without its length.
  static std::string withoutLength(const std::string& destination) {
    return destination.substr(0, destination.find('/'));
  }

  std::string change(const std::string& action, const std::string& destination, const std::string& gateway) {
    std::string result = action + " net " + withoutLength(destination) + ": gateway " + gateway;
    auto found = find(destination);
    if (action == "add" && found != routes_.end())
      return "route: writing to routing socket: File exists\n" + result + ": File exists\n";
    if (action == "delete" && found == routes_.end())
      return "route: writing to routing socket: not in table\n" + result + ": not in table\n";
    if (action == "add") routes_.push_back({destination, gateway});
    if (action == "delete") routes_.erase(found);
    return result + "\n";
  }

  static std::string metrics(int mtu) {
    return " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
           "       0         0         0         0         0         0      " +
           std::to_string(mtu) + "         0 \n";
  }

  std::string get(const std::string& destination) {
    std::string address = withoutLength(destination);
    std::string answer = "   route to: " + address + "\n";
    auto found = find(destination);
    if (found == routes_.end())
      return answer +
             "destination: default\n"
             "       mask: default\n"
             "    gateway: 192.168.1.1\n"
             "  interface: " + defaultInterface + "\n"
             "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n" + metrics(1500);
    std::optional<Ipv4Prefix> prefix = parseIpv4Prefix(destination);
    answer += "destination: " + address + "\n";
    if (prefix) answer += "       mask: " + ipv4Text(prefix->bits == 0 ? 0 : ~uint32_t{0} << (32 - prefix->bits)) + "\n";
    return answer + "  interface: " + found->interface + "\n      flags: <UP," + (prefix ? "" : "HOST,") +
           "DONE,STATIC>\n" + metrics(1280);
  }

  // ifconfig(8)'s description of a point-to-point interface (here every
  // address has a /24 mask).
  std::string show(const std::string& name) {
    const Interface& shown = interfaces_[name];
    std::string text = name + ": flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu " + shown.mtu + "\n";
    for (const std::string& destination : shown.destinations)
      text += "\tinet " + destination + " --> " + destination + " netmask 0xffffff00\n";
    return text;
  }

  struct Interface {
    std::vector<std::string> destinations;  // of its addresses, which are their own destinations here
    std::string mtu = "1500";
  };

  std::vector<Route> routes_;
  std::map<std::string, Interface> interfaces_;
};

}  // namespace apple
