/*
 * Tests request validation from its parts upward: the private range check, the key decoder, then
 * the whole validate call with the configuration text and routes it returns. Most cases start from
 * a fresh request that passes and change one or two fields. Refusals sit in one table that two
 * tests walk, once for the exact message and once to see that the private key does not leak into
 * it. Entries that break two rules fix the order of the rules, so reordering the checks in
 * validate shows up here.
 */
#include "src/validate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/unit/sample_tunnel_request.hpp"

namespace {

using sample::peerHex;
using sample::peerKey;
using sample::privateHex;
using sample::privateKey;

// These messages are compared in full, so changing the wording in validate means changing it here
// too.
const std::string addressRefused =
    "the address must be a private IPv4 address with a prefix, like 10.99.0.2/24";
const std::string routeCountRefused = "one to sixteen routes";
const std::string endpointRefused = "the endpoint must be a loopback or private IPv4 address and port";
const std::string mtuRefused = "MTU must be 1280-1420";
const std::string portRefused = "the endpoint port must be 1-65535";
const std::string zeroPrivateKeyRefused = "private key: all zero bytes";
const std::string ownKeyRefused = "peer key: the public key of this tunnel's own private key";
const std::string lowOrderRefused = "peer key: a low-order point, unusable for a handshake";

// The public key of sample::privateKey (wg pubkey).
const std::string ownPublicKey = "j0DFrbaPJWJK5bIU6nZ6bslNgp09e14a0bpvPiE4KF8=";
const std::string zeroKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

std::string routeRefused(const std::string& quotedEntry) {
  return "route " + quotedEntry + " refused: only private ranges, never a default route";
}

// Gives a new request on each call, so no case sees the changes of another.
TunnelConfig goodRequest() { return sample::tunnelRequest(); }

using Change = std::function<void(TunnelConfig&)>;

// Captures the key by copy, because the returned function runs long after the argument is gone.
Change peerKeyOf(std::string key) {
  return [key](TunnelConfig& r) { r.Peer.PublicKey = key; };
}

// Repeats one route, which is enough to test the count: duplicates are allowed, so 16 copies pass
// and 17 fail on their number alone.
std::vector<std::string> routes(size_t count, const std::string& route) {
  return std::vector<std::string>(count, route);
}

// Each change to a good request, with the one message validation must give.
struct Refusal {
  // Printed when a check fails, to tell which entry of the table it was.
  const char* name;
  // Runs on a request that would otherwise pass, so the refusal comes from this change alone.
  Change change;
  // The whole error text, including any "private key: " or "peer key: " in front of the cause.
  std::string message;
};

const Refusal refusals[] = {
    {"empty request", [](TunnelConfig& r) { r = {}; }, "private key: not a WireGuard key"},
    {"no peer", [](TunnelConfig& r) { r.Peer = {}; }, "peer key: not a WireGuard key"},
    {"no address", [](TunnelConfig& r) { r.Address = ""; }, addressRefused},
    {"address without length", [](TunnelConfig& r) { r.Address = "10.99.0.2"; }, addressRefused},
    {"address /7", [](TunnelConfig& r) { r.Address = "10.99.0.2/7"; }, addressRefused},
    {"public 172.32", [](TunnelConfig& r) { r.Address = "172.32.0.1/16"; }, addressRefused},
    {"public 100.128", [](TunnelConfig& r) { r.Address = "100.128.0.1/24"; }, addressRefused},
    {"mapped IPv6", [](TunnelConfig& r) { r.Address = "::ffff:10.99.0.2/120"; }, addressRefused},
    {"address leading zero", [](TunnelConfig& r) { r.Address = "10.099.0.2/24"; }, addressRefused},
    {"length leading zero", [](TunnelConfig& r) { r.Address = "10.99.0.2/024"; }, addressRefused},
    {"address /33", [](TunnelConfig& r) { r.Address = "10.99.0.2/33"; }, addressRefused},
    {"no routes", [](TunnelConfig& r) { r.Peer.AllowedIPs = {}; }, routeCountRefused},
    {"17 routes", [](TunnelConfig& r) { r.Peer.AllowedIPs = routes(17, "10.1.0.0/16"); },
     routeCountRefused},
    {"default route", [](TunnelConfig& r) { r.Peer.AllowedIPs = {"0.0.0.0/0"}; },
     routeRefused(R"("0.0.0.0/0")")},
    {"public route", [](TunnelConfig& r) { r.Peer.AllowedIPs = {"10.1.0.0/16", "8.8.8.0/24"}; },
     routeRefused(R"("8.8.8.0/24")")},
    {"wider than 172.16/12", [](TunnelConfig& r) { r.Peer.AllowedIPs = {"172.0.0.0/8"}; },
     routeRefused(R"("172.0.0.0/8")")},
    {"wider than 100.64/10", [](TunnelConfig& r) { r.Peer.AllowedIPs = {"100.64.0.0/9"}; },
     routeRefused(R"("100.64.0.0/9")")},
    {"IPv6 route", [](TunnelConfig& r) { r.Peer.AllowedIPs = {"fd00::/8"}; },
     routeRefused(R"("fd00::/8")")},
    {"route quoted as received",
     [](TunnelConfig& r) { r.Peer.AllowedIPs = {" 8.8.8.0/24\t\"\xff"}; },
     routeRefused(R"(" 8.8.8.0/24\t\"\xff")")},
    {"first refused route only",
     [](TunnelConfig& r) { r.Peer.AllowedIPs = {"10.0.0.0/8", "1.0.0.0/8", "0.0.0.0/0"}; },
     routeRefused(R"("1.0.0.0/8")")},
    {"empty route", [](TunnelConfig& r) { r.Peer.AllowedIPs = {""}; }, routeRefused(R"("")")},
    {"public endpoint", [](TunnelConfig& r) { r.Peer.Endpoint = "8.8.8.8:820"; }, endpointRefused},
    {"no endpoint", [](TunnelConfig& r) { r.Peer.Endpoint = ""; }, endpointRefused},
    {"endpoint without port", [](TunnelConfig& r) { r.Peer.Endpoint = "10.0.0.1"; }, endpointRefused},
    {"endpoint empty port", [](TunnelConfig& r) { r.Peer.Endpoint = "10.0.0.1:"; }, endpointRefused},
    {"port too high", [](TunnelConfig& r) { r.Peer.Endpoint = "10.0.0.1:65536"; }, endpointRefused},
    {"bracketed IPv4", [](TunnelConfig& r) { r.Peer.Endpoint = "[10.0.0.1]:820"; }, endpointRefused},
    {"host name", [](TunnelConfig& r) { r.Peer.Endpoint = "localhost:820"; }, endpointRefused},
    {"mapped endpoint", [](TunnelConfig& r) { r.Peer.Endpoint = "[::ffff:10.0.0.1]:820"; },
     endpointRefused},
    {"MTU 1279", [](TunnelConfig& r) { r.MTU = 1279; }, mtuRefused},
    {"MTU 1421", [](TunnelConfig& r) { r.MTU = 1421; }, mtuRefused},
    {"MTU -1", [](TunnelConfig& r) { r.MTU = -1; }, mtuRefused},
    // Only the first failing rule counts.
    {"bad address and 17 routes",
     [](TunnelConfig& r) { r.Address = "8.8.8.8/24", r.Peer.AllowedIPs = routes(17, "10.0.0.0/8"); },
     addressRefused},
    {"bad endpoint and MTU 5000",
     [](TunnelConfig& r) { r.Peer.Endpoint = "8.8.8.8:1", r.MTU = 5000; }, endpointRefused},
    {"17 public routes", [](TunnelConfig& r) { r.Peer.AllowedIPs = routes(17, "8.8.8.0/24"); },
     routeCountRefused},
    {"bad peer key and bad address",
     [](TunnelConfig& r) { r.Peer.PublicKey = "x", r.Address = ""; },
     "peer key: not a WireGuard key"},
    // What passes every rule of form and still can never carry a packet.
    {"endpoint port 0", [](TunnelConfig& r) { r.Peer.Endpoint = "192.168.1.1:0"; }, portRefused},
    {"endpoint port 00", [](TunnelConfig& r) { r.Peer.Endpoint = "127.0.0.1:00"; }, portRefused},
    {"all-zero private key", [](TunnelConfig& r) { r.PrivateKey = zeroKey; }, zeroPrivateKeyRefused},
    {"peer key is the own public key", peerKeyOf(ownPublicKey), ownKeyRefused},
    // The points of order 1, 2, 4 and 8, their encodings at and above p,
    // and those with the masked top bit set.
    {"peer key zero", peerKeyOf(zeroKey), lowOrderRefused},
    {"peer key one", peerKeyOf("AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="), lowOrderRefused},
    {"peer key order 8", peerKeyOf("4Ot6fDtBuK4WVuP68Z/EatoJjeucMrH9hmIFFl9JuAA="), lowOrderRefused},
    {"peer key other order 8", peerKeyOf("X5yVvKNQjCSx0LFVnIPvWwREXMRYHI6G2CJO3dCfEVc="), lowOrderRefused},
    {"peer key p-1", peerKeyOf("7P///////////////////////////////////////38="), lowOrderRefused},
    {"peer key p", peerKeyOf("7f///////////////////////////////////////38="), lowOrderRefused},
    {"peer key p+1", peerKeyOf("7v///////////////////////////////////////38="), lowOrderRefused},
    {"peer key zero, top bit", peerKeyOf("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIA="), lowOrderRefused},
    {"peer key one, top bit", peerKeyOf("AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIA="), lowOrderRefused},
    {"peer key order 8, top bit", peerKeyOf("4Ot6fDtBuK4WVuP68Z/EatoJjeucMrH9hmIFFl9JuIA="), lowOrderRefused},
    {"peer key p-1, top bit", peerKeyOf("7P////////////////////////////////////////8="), lowOrderRefused},
    // Every rule of form comes first, and port 0 before the keys.
    {"port 0 and MTU 5000", [](TunnelConfig& r) { r.Peer.Endpoint = "10.0.0.1:0", r.MTU = 5000; },
     mtuRefused},
    {"own public key and public endpoint",
     [](TunnelConfig& r) { r.Peer.PublicKey = ownPublicKey, r.Peer.Endpoint = "8.8.8.8:820"; },
     endpointRefused},
    {"zero private key and bad address", [](TunnelConfig& r) { r.PrivateKey = zeroKey, r.Address = ""; },
     addressRefused},
    {"zero peer key and 17 routes",
     [](TunnelConfig& r) { r.Peer.PublicKey = zeroKey, r.Peer.AllowedIPs = routes(17, "10.0.0.0/8"); },
     routeCountRefused},
    {"port 0 and zero private key", [](TunnelConfig& r) { r.Peer.Endpoint = "10.0.0.1:0", r.PrivateKey = zeroKey; },
     portRefused},
    {"zero private key and zero peer key", [](TunnelConfig& r) { r.PrivateKey = zeroKey, r.Peer.PublicKey = zeroKey; },
     zeroPrivateKeyRefused},
};

}  // namespace

TEST(InsidePrivate, TestsThePrefixOwnAddressAgainstRangesNoWiderThanIt) {
  struct Case { Ipv4Prefix prefix; bool inside; } cases[] = {
      {{0x0A630002, 24}, true},    // 10.99.0.2/24
      {{0x0A630002, 8}, true},     // 10.99.0.2/8
      {{0x0A630002, 7}, false},    // shorter than every range
      {{0xAC1FFFFF, 32}, true},    // 172.31.255.255/32
      {{0xAC200001, 16}, false},   // 172.32.0.1/16
      {{0xAC100000, 11}, false},   // 172.16.0.0/11
      {{0xC0A80000, 16}, true},    // 192.168.0.0/16
      {{0xC0A80000, 15}, false},
      {{0x64400001, 10}, true},    // 100.64.0.1/10
      {{0x64400000, 9}, false},
      {{0x64800001, 24}, false},   // 100.128.0.1/24
      {{0, 0}, false},
      {{0x7F000001, 32}, false},   // loopback is not a private range
  };
  for (const auto& c : cases) EXPECT_EQ(insidePrivate(c.prefix), c.inside) << c.prefix.text();
}

TEST(KeyHex, AcceptsPaddedStandardBase64OfExactly32Bytes) {
  // White space around the key is dropped, and so are line breaks inside it, even before the
  // padding. The 43 characters carry 258 bits for a 256-bit key, so the last one has two spare
  // bits; they are ignored, which is why an ending of "9=" still gives the same key.
  const std::string accepted[] = {
      privateKey,
      " \t\r\n" + privateKey + "\r\n ",
      "\xc2\xa0" + privateKey + "\xe3\x80\x80",             // Unicode white space around
      privateKey.substr(0, 10) + "\n" + privateKey.substr(10, 20) + "\r" + privateKey.substr(30),
      privateKey.substr(0, 42) + "9=",                       // non-zero spare bits
      privateKey.substr(0, 43) + "\r\n=",
  };
  for (const auto& text : accepted) {
    auto hex = keyHex(text);
    ASSERT_TRUE(hex.ok()) << text;
    EXPECT_EQ(*hex, privateHex);
  }
  EXPECT_EQ(*keyHex(peerKey), peerHex);
}

TEST(KeyHex, RefusesEverythingElseWithOneMessage) {
  // A space or tab inside the key is refused, unlike a line break. Length is judged by the decoded
  // bytes: the hex form uses only base64 characters, so nothing but its 48 bytes rules it out.
  const std::string refused[] = {
      "",
      "=",
      privateKey.substr(0, 20) + " " + privateKey.substr(20),
      privateKey.substr(0, 20) + "\t" + privateKey.substr(20),
      privateKey.substr(0, 43),                               // no padding
      privateKey + "=",
      privateKey + "A",                                       // after the padding
      privateHex,                                             // decodes to 48 bytes
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",         // 31 bytes
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",         // 33 bytes
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA" "-",      // URL-safe alphabet
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA_=",
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\xc3\xa9",
  };
  for (const auto& text : refused) {
    auto hex = keyHex(text);
    // Must stop the test here, since the error below can only be read from a failed result.
    ASSERT_FALSE(hex.ok()) << text;
    EXPECT_EQ(hex.error().text(), "not a WireGuard key");
  }
}

TEST(Validate, RefusesWithTheFirstFailingRuleMessage) {
  for (const Refusal& refusal : refusals) {
    // Rebuilt for each entry, as both the change and validate itself can write to the request.
    TunnelConfig request = goodRequest();
    refusal.change(request);
    auto tunnel = validate(request);
    ASSERT_FALSE(tunnel.ok()) << refusal.name;
    EXPECT_EQ(tunnel.error().text(), refusal.message) << refusal.name;
  }
}

TEST(Validate, KeyRefusalsWrapTheKeyErrorAndNeverShowTheKey) {
  // Each bad key is nearly all of the real one, or its hex form, so a message that echoed its
  // input would give the key away. The second loses its leading space to trimming and is then one
  // character short.
  for (const std::string& badKey : {privateKey + "x", " " + privateKey.substr(1), privateHex}) {
    TunnelConfig request = goodRequest();
    request.PrivateKey = badKey;
    auto tunnel = validate(request);
    ASSERT_FALSE(tunnel.ok());
    // The error has two levels: message() names the field and cause() holds the key decoder's own
    // error. text() joins them as "private key: not a WireGuard key".
    EXPECT_EQ(tunnel.error().message(), "private key");
    EXPECT_EQ(tunnel.error().cause().text(), "not a WireGuard key");
  }
  // Whatever rule refuses a request, its text holds nothing of the private key.
  for (const Refusal& refusal : refusals) {
    TunnelConfig request = goodRequest();
    refusal.change(request);
    // Set after the change, so that a real key is present whichever field the entry spoiled.
    request.PrivateKey = privateKey;
    auto tunnel = validate(request);
    // An entry that spoiled only the private key passes now that the key is restored, and there is
    // no error to search.
    if (tunnel.ok()) continue;
    // Looks for just the first 16 characters, so that a shortened key is found as well, here in
    // base64 and below in hex.
    EXPECT_EQ(tunnel.error().text().find(privateKey.substr(0, 16)), std::string::npos);
    EXPECT_EQ(tunnel.error().text().find(privateHex.substr(0, 16)), std::string::npos);
  }
}

TEST(Validate, WritesTheEngineConfigurationText) {
  TunnelConfig request = goodRequest();
  // White space and the leading zero are accepted on input but must not reach the engine: "0820"
  // is written as 820.
  request.Peer.Endpoint = " 10.0.0.1:0820\n";
  request.Peer.Keepalive = 30;
  request.Peer.AllowedIPs = {"10.1.2.3/16"};
  auto tunnel = validate(request);
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().text();
  EXPECT_EQ(tunnel->engineConfig,
            "private_key=" + privateHex + "\n"
            "replace_peers=true\n"
            "public_key=" + peerHex + "\n"
            "endpoint=10.0.0.1:820\n"
            "persistent_keepalive_interval=30\n"
            "replace_allowed_ips=true\n"
            "allowed_ip=10.1.0.0/16\n");

  request.Peer.AllowedIPs = {"192.168.7.9/24", "10.1.2.3/16"};
  tunnel = validate(request);
  ASSERT_TRUE(tunnel.ok());
  EXPECT_TRUE(tunnel->engineConfig.ends_with(
      "replace_allowed_ips=true\nallowed_ip=192.168.7.0/24\nallowed_ip=10.1.0.0/16\n"))
      << tunnel->engineConfig;
}

TEST(Validate, GivesTheAddressUnmaskedAndTheRoutesMaskedInRequestOrder) {
  TunnelConfig request = goodRequest();
  request.Address = " 10.99.0.2/24\t";
  request.Peer.AllowedIPs = {" 10.1.2.3/16 ", "100.64.0.1/10", "10.1.2.3/16", "192.168.1.1/32"};
  auto tunnel = validate(request);
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().text();
  // The address keeps its host part, .2, which masking to /24 would turn into 10.99.0.0.
  EXPECT_EQ(tunnel->prefix.text(), "10.99.0.2/24");
  std::vector<std::string> texts;
  for (const Ipv4Prefix& route : tunnel->routes) texts.push_back(route.text());
  EXPECT_EQ(texts, (std::vector<std::string>{"10.1.0.0/16", "100.64.0.0/10", "10.1.0.0/16",
                                             "192.168.1.1/32"}));
  EXPECT_EQ(request.Address, " 10.99.0.2/24\t");  // the request keeps what it received
}

TEST(Validate, AcceptsTheEdgesOfEachRule) {
  const Change accepted[] = {
      [](TunnelConfig& r) { r.Address = "10.99.0.2/32"; },
      [](TunnelConfig& r) { r.Address = "100.64.0.1/10"; },
      [](TunnelConfig& r) { r.Address = "172.31.255.254/12"; },
      [](TunnelConfig& r) { r.Peer.AllowedIPs = routes(16, "10.1.0.0/16"); },
      [](TunnelConfig& r) { r.Peer.Endpoint = "127.0.0.1:820"; },
      [](TunnelConfig& r) { r.Peer.Endpoint = "127.255.0.9:1"; },
      [](TunnelConfig& r) { r.Peer.Endpoint = "192.168.1.1:1"; },
      [](TunnelConfig& r) { r.Peer.Endpoint = "100.64.0.1:820"; },
      [](TunnelConfig& r) { r.Peer.Endpoint = "172.16.0.1:65535"; },
      [](TunnelConfig& r) { r.MTU = 1280; },
      [](TunnelConfig& r) { r.MTU = 1420; },
  };
  for (size_t i = 0; i < std::size(accepted); ++i) {
    TunnelConfig request = goodRequest();
    accepted[i](request);
    auto tunnel = validate(request);
    // The index stands in for a name, as these changes have none. The error text is evaluated only
    // when the check fails, so it is not read from a passing result.
    EXPECT_TRUE(tunnel.ok()) << i << ": " << tunnel.error().text();
  }
}

TEST(Validate, DefaultsTheMtuInTheRequestOnlyOnceEarlierRulesPass) {
  TunnelConfig request = goodRequest();
  ASSERT_TRUE(validate(request).ok());
  // Validate writes into the caller's request: an MTU of 0 counts as not given and becomes 1280.
  EXPECT_EQ(request.MTU, 1280);

  TunnelConfig refused = goodRequest();
  refused.Peer.Endpoint = "8.8.8.8:1";
  ASSERT_FALSE(validate(refused).ok());
  // The endpoint rule refuses before the MTU is looked at, so the request keeps its 0.
  EXPECT_EQ(refused.MTU, 0);
}

TEST(Validate, WritesKeepaliveFromOneTo600AndOtherwise25) {
  // Both limits are tested from each side: 1 and 600 are kept, while 0 and 601 become 25. An
  // out-of-range value is replaced, not refused or clamped to the nearer limit.
  struct Case { int64_t requested, written; } cases[] = {
      {1, 1}, {600, 600}, {0, 25}, {601, 25}, {-5, 25}, {INT64_MIN, 25}, {INT64_MAX, 25},
  };
  for (const auto& c : cases) {
    TunnelConfig request = goodRequest();
    request.Peer.Keepalive = c.requested;
    auto tunnel = validate(request);
    ASSERT_TRUE(tunnel.ok());
    // The line breaks on both sides make this match a whole line; without the last one, a search
    // for 25 would also accept 250.
    EXPECT_NE(tunnel->engineConfig.find("\npersistent_keepalive_interval=" +
                                        std::to_string(c.written) + "\n"),
              std::string::npos)
        << c.requested;
    // Unlike the MTU, the replaced keepalive is not written back to the request.
    EXPECT_EQ(request.Peer.Keepalive, c.requested);
  }
}
