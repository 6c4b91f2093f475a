#include "src/validate.hpp"

#include <cstdint>

#include "src/quote.hpp"
#include "src/text.hpp"

namespace {

// routeCountRefused spells this number out, so the two must change together.
constexpr size_t maxRoutes = 16;
constexpr int64_t defaultMtu = 1280;
// mtuRefused repeats both bounds as text. The upper one also lets Daemon::up narrow the value to
// int without loss.
constexpr int64_t minMtu = 1280;
constexpr int64_t maxMtu = 1420;
constexpr int64_t defaultKeepalive = 25;
constexpr int64_t maxKeepalive = 600;
constexpr Ipv4Prefix loopbackRange{0x7F000000, 8};

// A 32-byte key is 43 base64 symbols and one "=".
constexpr size_t keySymbols = 43;

constexpr char addressRefused[] =
    "the address must be a private IPv4 address with a prefix, like 10.99.0.2/24";
constexpr char routeCountRefused[] = "one to sixteen routes";
constexpr char endpointRefused[] =
    "the endpoint must be a loopback or private IPv4 address and port";
constexpr char mtuRefused[] = "MTU must be 1280-1420";
constexpr char portRefused[] = "the endpoint port must be 1-65535";
constexpr char zeroKeyRefused[] = "all zero bytes";
constexpr char ownKeyRefused[] = "the public key of this tunnel's own private key";
constexpr char lowOrderKeyRefused[] = "a low-order point, unusable for a handshake";

// The value of a standard base64 symbol, or -1.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error routeRefused(std::string_view entry) {
  // The entry is the client's raw text and may hold control characters or malformed bytes, hence
  // the quoting. Entries that do not parse get this message too.
  return Error("route " + quotedText(entry) + " refused: only private ranges, never a default route");
}

// The endpoint may be on this host (loopback) or on a private network;
// insidePrivate on a /32 covers 10/8, 172.16/12, 192.168/16 and 100.64/10.
bool endpointAllowed(uint32_t address) {
  return loopbackRange.contains(address) || insidePrivate({address, 32});
}

int64_t keepaliveInterval(int64_t requested) {
  // A value out of range is replaced, not refused: 600 stays, while 0, -5 and 601 become 25.
  return requested >= 1 && requested <= maxKeepalive ? requested : defaultKeepalive;
}

bool allZero(const WireGuardKey& key) {
  std::uint8_t any = 0;
  for (std::uint8_t byte : key) any |= byte;
  return any == 0;
}

// The rules that a request passing every rule of form may still fail: each
// refuses a tunnel that would come up and never carry a packet. Port 0 is
// refused by the kernel as a destination; the engine takes an all-zero
// private key for none; a peer with the tunnel's own public key is dropped
// as itself; and with a low-order peer key every handshake fails.
Error unusable(const WireGuardKey& privateKey, const WireGuardKey& peerKey, const Ipv4Endpoint& endpoint) {
  if (endpoint.port == 0) return Error(portRefused);
  if (allZero(privateKey)) return Error::wrap("private key", Error(zeroKeyRefused));
  if (isOwnPublicKey(privateKey, peerKey)) return Error::wrap("peer key", Error(ownKeyRefused));
  if (agreesOnNoSecret(privateKey, peerKey)) return Error::wrap("peer key", Error(lowOrderKeyRefused));
  return Error();
}

std::string hexText(const WireGuardKey& key) {
  std::string hex;
  for (std::uint8_t byte : key) {
    hex += lowerHexDigits[byte >> 4];
    hex += lowerHexDigits[byte & 0xF];
  }
  return hex;
}

std::string engineConfigText(const std::string& privateKeyHex, const std::string& publicKeyHex,
                             const Ipv4Endpoint& endpoint, int64_t keepalive,
                             const std::vector<Ipv4Prefix>& routes) {
  // Order matters to the engine: private_key and replace_peers concern the whole device, while
  // public_key opens a peer and the lines after it apply to that peer.
  std::string text = "private_key=" + privateKeyHex + "\nreplace_peers=true\npublic_key=" +
                     publicKeyHex + "\nendpoint=" + endpoint.text() +
                     "\npersistent_keepalive_interval=" + std::to_string(keepalive) +
                     "\nreplace_allowed_ips=true\n";
  for (const Ipv4Prefix& route : routes) text += "allowed_ip=" + route.text() + "\n";
  return text;
}

}  // namespace

bool insidePrivate(const Ipv4Prefix& prefix) {
  for (const Ipv4Prefix& range : privateRanges) {
    if (range.bits <= prefix.bits && range.contains(prefix.address)) return true;
  }
  return false;
}

Result<WireGuardKey> keyBytes(std::string_view text) {
  // The decoder's reason is dropped: nothing of a secret may reach the text.
  const auto notAKey = [] { return Error("not a WireGuard key"); };
  std::string symbols;  // the text without its line breaks
  for (char c : trimSpace(text)) {
    if (c != '\r' && c != '\n') symbols += c;
  }
  if (symbols.size() != keySymbols + 1 || symbols.back() != '=') return notAKey();

  // 43 symbols carry 258 bits: 32 bytes and 2 spare bits, which are ignored.
  WireGuardKey key{};
  size_t written = 0;
  uint32_t bits = 0;  // the unwritten bits are the low `bitCount` ones
  int bitCount = 0;
  for (size_t i = 0; i < keySymbols; ++i) {
    int value = base64Value(symbols[i]);
    if (value < 0) return notAKey();
    bits = bits << 6 | uint32_t(value);
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      key[written++] = uint8_t(bits >> bitCount);
    }
  }
  return key;
}

Result<std::string> keyHex(std::string_view text) {
  Result<WireGuardKey> key = keyBytes(text);
  if (!key.ok()) return key.error();
  return hexText(*key);
}

Result<ValidatedTunnel> validate(TunnelConfig& request) {
  auto privateKey = keyBytes(request.PrivateKey);
  if (!privateKey.ok()) return Error::wrap("private key", privateKey.error());
  auto publicKey = keyBytes(request.Peer.PublicKey);
  if (!publicKey.ok()) return Error::wrap("peer key", publicKey.error());

  auto prefix = parseIpv4Prefix(trimSpace(request.Address));
  if (!prefix || !insidePrivate(*prefix)) return Error(addressRefused);

  const auto& entries = request.Peer.AllowedIPs;
  if (entries.empty() || entries.size() > maxRoutes) return Error(routeCountRefused);
  std::vector<Ipv4Prefix> routes;
  for (const std::string& entry : entries) {
    auto route = parseIpv4Prefix(trimSpace(entry));
    if (!route || !insidePrivate(*route)) return routeRefused(entry);
    routes.push_back(route->masked());
  }

  auto endpoint = parseIpv4Endpoint(trimSpace(request.Peer.Endpoint));
  if (!endpoint || !endpointAllowed(endpoint->address)) return Error(endpointRefused);

  if (request.MTU == 0) request.MTU = defaultMtu;
  if (request.MTU < minMtu || request.MTU > maxMtu) return Error(mtuRefused);

  const int64_t keepalive = keepaliveInterval(request.Peer.Keepalive);

  if (Error err = unusable(*privateKey, *publicKey, *endpoint)) return err;

  std::string config = engineConfigText(hexText(*privateKey), hexText(*publicKey), *endpoint, keepalive, routes);
  return ValidatedTunnel{*prefix, std::move(routes), std::move(config)};
}
