/*
 * Checks both directions of the configuration text without a device or a socket. Set text goes
 * through parseSet, or through SetParser in pieces, and comes back as a request with device
 * settings and peer sections in order, or as a negative errno with a message that names the line.
 * For get, a DeviceState is written out with writeGet, compared with a fixed text and read back
 * with parseGet. The small helpers turn keys and prefixes into values that compare and print
 * easily.
 */
#include "engine/uapi/uapi.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>

namespace {

using namespace wg::uapi;
using wg::Endpoint;
using wg::IpPrefix;

const std::string kKeyA = "e84b5a6d2717c1003a13b431570353dbaca9146cf150c5f8575680feba52027a";
const std::string kKeyB = "6dc9d14d879972b3f360bbe1c2796a91d71cef997921358d7fce6db2474f306a";
const std::string kKeyC = "188515093e952f5f22e865cef3012e72f8b5f0b598ac0309d5dacce3b70fcf52";
const std::string kZeros(64, '0');

// Dereferences without a check, so it is for well-formed keys only; tests of bad keys call
// Key::fromHex themselves.
Key key(const std::string& hex) { return *Key::fromHex(hex); }

std::vector<std::string> texts(const std::vector<IpPrefix>& prefixes) {
  std::vector<std::string> out;
  for (const auto& p : prefixes) out.push_back(p.text());
  return out;
}

TEST(UapiKey, ReadsEitherCaseAndWritesLowerCase) {
  std::string upper = kKeyA;
  for (char& c : upper) c = char(toupper(c));
  auto parsed = Key::fromHex(upper);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->hex(), kKeyA);
  EXPECT_EQ(*parsed, key(kKeyA));
  EXPECT_FALSE(*parsed == key(kKeyB));
  EXPECT_EQ(parsed->bytes[0], 0xe8);
  EXPECT_TRUE(key(kZeros).isZero());
  EXPECT_FALSE(key(kKeyA).isZero());
  // One digit short, one too many, a non-hex last digit, nothing at all, and a space inside. The
  // third and fifth have the right length, so a check of the length alone would let them through.
  for (const std::string& bad : {kKeyA.substr(1), kKeyA + "0", kKeyA.substr(2) + "0g", std::string(),
                                 kKeyA.substr(2) + " 0"}) {
    EXPECT_FALSE(Key::fromHex(bad).has_value()) << bad;
  }
}

TEST(UapiSet, ReadsEveryKey) {
  // The numbers sit at the top of their ranges: 4294967295 is the largest 32-bit value and 65535
  // the largest 16-bit one. The text ends without an empty line, so the end of the input completes
  // the request.
  const ParsedSet parsed = parseSet("private_key=" + kKeyA +
                                    "\n"
                                    "listen_port=51820\n"
                                    "fwmark=4294967295\n"
                                    "replace_peers=true\n"
                                    "public_key=" + kKeyB +
                                    "\n"
                                    "update_only=true\n"
                                    "preshared_key=" + kKeyC +
                                    "\n"
                                    "endpoint=[2001:db8::1]:51820\n"
                                    "persistent_keepalive_interval=65535\n"
                                    "replace_allowed_ips=true\n"
                                    "allowed_ip=10.1.2.3/8\n"
                                    "allowed_ip=fd00::/64\n"
                                    "protocol_version=1\n"
                                    "public_key=" + kKeyC +
                                    "\n"
                                    "remove=true\n");
  ASSERT_EQ(parsed.code, 0) << parsed.error.text();
  EXPECT_FALSE(parsed.error);
  const SetRequest& r = parsed.request;
  EXPECT_EQ(r.device.privateKey, key(kKeyA));
  EXPECT_EQ(r.device.listenPort, 51820);
  EXPECT_EQ(r.device.fwmark, 4294967295u);
  EXPECT_TRUE(r.device.replacePeers);
  // The size is asserted, not just expected, because the lines below index into the vector.
  ASSERT_EQ(r.peers.size(), 2u);
  const PeerUpdate& first = r.peers[0];
  EXPECT_EQ(first.publicKey, key(kKeyB));
  EXPECT_FALSE(first.remove);
  EXPECT_TRUE(first.updateOnly);
  EXPECT_EQ(first.presharedKey, key(kKeyC));
  EXPECT_EQ(first.endpoint, *Endpoint::parse("[2001:db8::1]:51820"));
  EXPECT_EQ(first.persistentKeepaliveInterval, 65535);
  EXPECT_TRUE(first.replaceAllowedIps);
  EXPECT_EQ(texts(first.allowedIps), (std::vector<std::string>{"10.1.2.3/8", "fd00::/64"}));
  const PeerUpdate& second = r.peers[1];
  EXPECT_EQ(second.publicKey, key(kKeyC));
  EXPECT_TRUE(second.remove);
  // Nothing from the first section may carry over: a second public_key line starts a peer with
  // every setting absent again.
  EXPECT_FALSE(second.updateOnly || second.replaceAllowedIps || second.presharedKey || second.endpoint ||
               second.persistentKeepaliveInterval || !second.allowedIps.empty());
}

// A setting that is not mentioned and one set to zero must stay distinguishable, since the first
// leaves the device as it is and the second clears something. The first half checks absence, the
// second that zeros arrive as values.
TEST(UapiSet, LeavesAbsentSettingsAloneAndKeepsRemovalValues) {
  const ParsedSet empty = parseSet("");
  EXPECT_EQ(empty.code, 0);
  EXPECT_FALSE(empty.request.device.privateKey || empty.request.device.listenPort ||
               empty.request.device.fwmark || empty.request.device.replacePeers);
  EXPECT_TRUE(empty.request.peers.empty());

  const ParsedSet removals = parseSet("private_key=" + kZeros + "\nfwmark=0\nlisten_port=0\npublic_key=" +
                                      kKeyB + "\npreshared_key=" + kZeros +
                                      "\npersistent_keepalive_interval=0\n");
  ASSERT_EQ(removals.code, 0) << removals.error.text();
  EXPECT_TRUE(removals.request.device.privateKey->isZero());
  EXPECT_EQ(removals.request.device.fwmark, 0u);
  EXPECT_EQ(removals.request.device.listenPort, 0);
  EXPECT_TRUE(removals.request.peers[0].presharedKey->isZero());
  EXPECT_EQ(removals.request.peers[0].persistentKeepaliveInterval, 0);
}

// Key A opens two sections, and they stay separate with B between them: three entries, not two.
// Merging them would lose the order in which the sender wanted the changes made.
TEST(UapiSet, PeerSectionsKeepTheirOrderAndTheirOwnKeys) {
  const ParsedSet parsed = parseSet("public_key=" + kKeyA + "\nallowed_ip=10.0.0.1/32\npublic_key=" + kKeyB +
                                    "\nendpoint=10.0.0.2:1\npublic_key=" + kKeyA + "\nallowed_ip=10.0.0.3/32\n");
  ASSERT_EQ(parsed.code, 0) << parsed.error.text();
  const auto& peers = parsed.request.peers;
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0].publicKey, key(kKeyA));
  EXPECT_EQ(texts(peers[0].allowedIps), std::vector<std::string>{"10.0.0.1/32"});
  EXPECT_FALSE(peers[0].endpoint);
  EXPECT_EQ(peers[1].publicKey, key(kKeyB));
  EXPECT_EQ(peers[1].endpoint->text(), "10.0.0.2:1");
  EXPECT_TRUE(peers[1].allowedIps.empty());
  EXPECT_EQ(texts(peers[2].allowedIps), std::vector<std::string>{"10.0.0.3/32"});
}

TEST(UapiSet, ReplaceAllowedIpsDropsTheLinesBeforeIt) {
  const ParsedSet parsed = parseSet("public_key=" + kKeyA +
                                    "\nallowed_ip=10.0.0.1/32\nreplace_allowed_ips=true\n"
                                    "allowed_ip=10.0.0.2/32\nallowed_ip=10.0.0.3/32\n");
  ASSERT_EQ(parsed.code, 0) << parsed.error.text();
  EXPECT_TRUE(parsed.request.peers[0].replaceAllowedIps);
  EXPECT_EQ(texts(parsed.request.peers[0].allowedIps),
            (std::vector<std::string>{"10.0.0.2/32", "10.0.0.3/32"}));
}

TEST(UapiSet, ALaterLineAboutAPrefixCancelsAnEarlierOne) {
  struct Case {
    const char* lines;
    std::vector<std::string> added, removed;
  } cases[] = {
      {"10.0.0.0/8 -10.0.0.0/8", {}, {"10.0.0.0/8"}},
      {"-10.0.0.0/8 10.0.0.0/8", {"10.0.0.0/8"}, {}},
      {"10.0.0.0/8 -10.0.0.0/8 10.0.0.0/8", {"10.0.0.0/8"}, {}},
      {"-10.0.0.0/8 10.0.0.0/8 -10.0.0.0/8", {}, {"10.0.0.0/8"}},
      {"10.1.2.3/8 10.0.0.0/16 -10.9.9.9/8 fd00::1/64", {"10.0.0.0/16", "fd00::1/64"}, {"10.0.0.0/8"}},
      {"-fd00::/64 -10.0.0.0/8 10.0.0.0/8 -fd00::/64", {"10.0.0.0/8"}, {"fd00::/64"}},
  };
  for (const Case& c : cases) {
    std::string text = "public_key=" + kKeyA + "\n";
    std::istringstream words(c.lines);
    for (std::string word; words >> word;) text += "allowed_ip=" + word + "\n";
    const ParsedSet parsed = parseSet(text + "public_key=" + kKeyB + "\nallowed_ip=-10.0.0.0/8\n");
    ASSERT_EQ(parsed.code, 0) << parsed.error.text();
    EXPECT_EQ(texts(parsed.request.peers[0].allowedIps), c.added) << c.lines;
    EXPECT_EQ(texts(parsed.request.peers[0].removedAllowedIps), c.removed) << c.lines;
    EXPECT_EQ(texts(parsed.request.peers[1].removedAllowedIps), std::vector<std::string>{"10.0.0.0/8"})
        << "another section's lines are its own";
  }
}

// Removals are kept in a hash set: 200,000 of them, cancelling as many
// additions, parse in linear time (a scan per line would take minutes).
TEST(UapiSet, TwoHundredThousandRemovalsCancelTheirAdditions) {
  constexpr int count = 200000;
  auto prefix = [](int i) { return std::to_string(10 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".0/24"; };
  std::string text = "public_key=" + kKeyA + "\n";
  for (int i = 0; i < count; ++i) text += "allowed_ip=" + prefix(i) + "\n";
  for (int i = 0; i < count; ++i) text += "allowed_ip=-" + prefix(i) + "\n";
  // Adds one prefix back after its removal, so cancelling is tested in both directions at full
  // size: one addition is left, and 199999 removals.
  text += "allowed_ip=" + prefix(7) + "\n";
  const ParsedSet parsed = parseSet(text);
  ASSERT_EQ(parsed.code, 0) << parsed.error.text();
  EXPECT_EQ(texts(parsed.request.peers[0].allowedIps), std::vector<std::string>{prefix(7)});
  ASSERT_EQ(parsed.request.peers[0].removedAllowedIps.size(), std::size_t(count - 1));
  EXPECT_EQ(parsed.request.peers[0].removedAllowedIps[0].text(), prefix(0));
}

// A set naming more than a device may hold is refused with -ENOMEM at the
// first line past the limit, and what was parsed is dropped: a set that
// never ends holds no more than that.
TEST(UapiSet, RefusesMorePeersOrAllowedIpsThanADeviceHolds) {
  {
    SetParser parser;
    for (std::size_t i = 0; i <= maxPeers; ++i) {
      const std::string digits = std::to_string(i);
      parser.feed("public_key=" + std::string(64 - digits.size(), '0') + digits + "\n");
    }
    const ParsedSet parsed = parser.finish();
    EXPECT_EQ(parsed.code, -ENOMEM);
    EXPECT_EQ(parsed.error.text(), "line 65537: more than 65536 peers");
    EXPECT_TRUE(parsed.request.peers.empty());
  }
  // Removals count with additions: the line past the limit is refused
  // whichever it is.
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {"allowed_ip=10.0.0.1/32\n", "more than 4194304 allowed IPs"},
      {"allowed_ip=-10.0.0.1/32\n", "more than 4194304 allowed IPs, removals included"},
  };
  for (const Case& c : cases) {
    SetParser parser;
    parser.feed("public_key=" + kKeyA + "\n");
    // The first line of each chunk is the case's, so the line past the limit
    // is too.
    std::string chunk = c.line;
    // The lines alternate between adding and removing one prefix, so they cancel each other and
    // the lists stay short. The limit is still reached, because it counts lines and not the
    // prefixes left at the end.
    for (int i = 1; i < 65536; ++i) chunk += i % 2 ? "allowed_ip=10.0.0.2/32\n" : "allowed_ip=-10.0.0.2/32\n";
    // Runs 65 times: 64 chunks of 65536 lines make exactly 4194304, and the first line of the 65th
    // is one too many. The rest of that chunk arrives after the error and must not replace it.
    for (std::size_t lines = 0; lines <= maxAllowedIps; lines += 65536) parser.feed(chunk);
    const ParsedSet parsed = parser.finish();
    EXPECT_EQ(parsed.code, -ENOMEM) << c.line;
    // The + 2 is one for the public_key line at the top and one for the first line past the limit.
    EXPECT_EQ(parsed.error.text(), "line " + std::to_string(maxAllowedIps + 2) + ": " + c.error);
    EXPECT_TRUE(parsed.request.peers.empty());
  }
}

// The last line needs no newline, "\r\n" counts as one line end, and a further newline after the
// closing empty line is tolerated. Other text after that empty line is refused.
TEST(UapiSet, LineEndings) {
  for (const char* text : {"listen_port=7", "listen_port=7\n", "listen_port=7\r\n", "listen_port=7\n\n",
                           "listen_port=7\r\n\r\n\n", "\nlisten_port=7"}) {
    const ParsedSet parsed = parseSet(text);
    if (text[0] == '\n') {  // an empty line first ends the request before any key
      EXPECT_EQ(parsed.code, -EPROTO) << text;
      continue;
    }
    ASSERT_EQ(parsed.code, 0) << text;
    EXPECT_EQ(parsed.request.device.listenPort, 7) << text;
  }
}

TEST(UapiSet, RefusesBadLinesWithTheProtocolsErrno) {
  const std::string peer = "public_key=" + kKeyA + "\n";
  struct Case {
    std::string text;
    int code;
    int line;
  } cases[] = {
      {"listen_port", -EPROTO, 1},
      {"listen_port=1\nfwmark", -EPROTO, 2},
      {peer + "remove", -EPROTO, 2},
      {"listen_port=1\n\nfwmark=1", -EPROTO, 2},
      {"foo=bar", -EINVAL, 1},
      {"=1", -EINVAL, 1},
      {"Listen_port=1", -EINVAL, 1},
      {"listen_port =1", -EINVAL, 1},
      {"private_key=abc", -EINVAL, 1},
      {"private_key=" + kKeyA + "0", -EINVAL, 1},
      {"private_key=" + kKeyA.substr(1) + "g", -EINVAL, 1},
      {"listen_port=65536", -EINVAL, 1},
      {"listen_port=-1", -EINVAL, 1},
      {"listen_port=", -EINVAL, 1},
      {"listen_port= 1", -EINVAL, 1},
      {"listen_port=0x10", -EINVAL, 1},
      {"listen_port=1\r2", -EINVAL, 1},
      {"fwmark=4294967296", -EINVAL, 1},
      {"fwmark=-1", -EINVAL, 1},
      {"replace_peers=false", -EINVAL, 1},
      {"replace_peers=TRUE", -EINVAL, 1},
      {"replace_peers=1", -EINVAL, 1},
      {"public_key=" + kKeyA.substr(2), -EINVAL, 1},
      {"public_key=", -EINVAL, 1},
      {"endpoint=10.0.0.1:1", -EINVAL, 1},  // a peer key before any peer
      {"allowed_ip=10.0.0.0/8", -EINVAL, 1},
      {"protocol_version=1", -EINVAL, 1},
      {peer + "listen_port=1", -EINVAL, 2},  // a device key inside a peer
      {peer + "private_key=" + kKeyB, -EINVAL, 2},
      {peer + "replace_peers=true", -EINVAL, 2},
      {peer + "remove=false", -EINVAL, 2},
      {peer + "update_only=yes", -EINVAL, 2},
      {peer + "preshared_key=" + kKeyB.substr(1), -EINVAL, 2},
      {peer + "endpoint=10.0.0.1", -EINVAL, 2},
      {peer + "endpoint=host.example:51820", -EINVAL, 2},
      {peer + "endpoint=fd00::1:51820", -EINVAL, 2},
      {peer + "persistent_keepalive_interval=65536", -EINVAL, 2},
      {peer + "persistent_keepalive_interval=-1", -EINVAL, 2},
      {peer + "replace_allowed_ips=false", -EINVAL, 2},
      {peer + "allowed_ip=10.0.0.0/33", -EINVAL, 2},
      {peer + "allowed_ip=10.0.0.0", -EINVAL, 2},
      {peer + "allowed_ip=fd00::/129", -EINVAL, 2},
      {peer + "protocol_version=2", -EINVAL, 2},
      {peer + "protocol_version=", -EINVAL, 2},
      {peer + "last_handshake_time_sec=0", -EINVAL, 2},
      {peer + "allowed_ip=10.0.0.0/8\nbogus=1", -EINVAL, 3},
  };
  for (const auto& c : cases) {
    const ParsedSet parsed = parseSet(c.text);
    EXPECT_EQ(parsed.code, c.code) << c.text;
    EXPECT_EQ(parsed.error.text().rfind("line " + std::to_string(c.line) + ": ", 0), 0u)
        << c.text << " -> " << parsed.error.text();
  }
}

TEST(UapiSet, ErrorsNeverShowKeyValues) {
  // 63 good digits and one bad one: the length is right and nearly the whole key has been read
  // when the error arises, which is when a message could most easily quote it.
  const std::string almostKey = kKeyA.substr(0, 63) + "x";
  for (const std::string& text :
       {"private_key=" + almostKey, "public_key=" + kKeyB + "\npreshared_key=" + almostKey}) {
    const ParsedSet parsed = parseSet(text);
    EXPECT_EQ(parsed.code, -EINVAL);
    // Looks for the first 16 digits only, so a message that quotes a shortened key fails too.
    EXPECT_EQ(parsed.error.text().find(kKeyA.substr(0, 16)), std::string::npos) << parsed.error.text();
  }
}

TEST(UapiErrno, FormatsTheClosingAnswer) {
  EXPECT_EQ(errnoAnswer(0), "errno=0\n\n");
  EXPECT_EQ(errnoAnswer(-EINVAL), "errno=-22\n\n");
}

// A device state as a running device reports it, and its get text.
class UapiGet : public ::testing::Test {
 protected:
  // The first peer has its optional fields filled in and the second leaves most of them out, so
  // the expected text covers both forms. 18446744073709551615 is the largest 64-bit value and
  // would not survive a signed counter.
  UapiGet() {
    state.privateKey = key(kKeyA);
    state.listenPort = 51820;
    PeerState first;
    first.publicKey = key(kKeyB);
    first.presharedKey = key(kKeyC);
    first.endpoint = *Endpoint::parse("10.250.0.1:41699");
    first.lastHandshakeTimeSec = 1797313025;
    first.lastHandshakeTimeNsec = 266405136;
    first.txBytes = 732;
    first.rxBytes = 788;
    first.allowedIps = {*IpPrefix::parse("10.99.0.2/32"), *IpPrefix::parse("fd00::/64")};
    PeerState second;
    second.publicKey = key(kKeyC);
    second.txBytes = 18446744073709551615u;
    second.persistentKeepaliveInterval = 25;
    state.peers = {first, second};
  }

  DeviceState state;
  // Written out by hand and not built from state, so writer and reader are checked against
  // something independent. The second peer shows what absence looks like: there is no endpoint
  // line, but the preshared key, handshake times and counters are written as zeros. The device has
  // no fwmark, so that line is missing too.
  const std::string text = "private_key=" + kKeyA +
                           "\n"
                           "listen_port=51820\n"
                           "public_key=" + kKeyB +
                           "\n"
                           "preshared_key=" + kKeyC +
                           "\n"
                           "protocol_version=1\n"
                           "endpoint=10.250.0.1:41699\n"
                           "last_handshake_time_sec=1797313025\n"
                           "last_handshake_time_nsec=266405136\n"
                           "tx_bytes=732\n"
                           "rx_bytes=788\n"
                           "persistent_keepalive_interval=0\n"
                           "allowed_ip=10.99.0.2/32\n"
                           "allowed_ip=fd00::/64\n"
                           "public_key=" + kKeyC +
                           "\n"
                           "preshared_key=" + kZeros +
                           "\n"
                           "protocol_version=1\n"
                           "last_handshake_time_sec=0\n"
                           "last_handshake_time_nsec=0\n"
                           "tx_bytes=18446744073709551615\n"
                           "rx_bytes=0\n"
                           "persistent_keepalive_interval=25\n";
};

TEST_F(UapiGet, WritesTheLinesInTheOrderWgExpects) {
  EXPECT_EQ(writeGet(state), text);
}

// Presence decides, not the value: a port set to 0 is written, while an empty state gives no text
// at all. The private key is set last here and still comes out first, so the order does not depend
// on the order of assignment.
TEST_F(UapiGet, WritesDeviceKeysOnlyWhenSet) {
  EXPECT_EQ(writeGet(DeviceState{}), "");
  DeviceState bound;
  bound.listenPort = 0;
  EXPECT_EQ(writeGet(bound), "listen_port=0\n");
  bound.fwmark = 7;
  EXPECT_EQ(writeGet(bound), "listen_port=0\nfwmark=7\n");
  bound.privateKey = key(kKeyA);
  EXPECT_EQ(writeGet(bound), "private_key=" + kKeyA + "\nlisten_port=0\nfwmark=7\n");
}

// Comparing the state catches a field that is lost or misread, and writing it again catches one
// that changes form. The closing empty line is optional when reading.
TEST_F(UapiGet, ReadsItsOwnTextBack) {
  auto parsed = parseGet(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_EQ(*parsed, state);
  EXPECT_EQ(writeGet(*parsed), text);
  auto ended = parseGet(text + "\n");
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(*ended, state);
}

// Most cases append a single bad line to a good text, where it lands in the second peer's section.
// That is why listen_port=1 is refused although its value is fine, and tx_bytes=1 alone is refused
// because no peer has been named before it.
TEST_F(UapiGet, RefusesWhatItWouldNotWrite) {
  for (const std::string& bad :
       {std::string("tx_bytes=1\n"), text + "bogus=1\n", text + "tx_bytes=-1\n", text + "tx_bytes=\n",
        text + "protocol_version=2\n", text + "endpoint=nowhere\n", text + "allowed_ip=10.0.0.0\n",
        text + "listen_port=1\n", text + "noequals\n", std::string("listen_port=65536\n"),
        std::string("private_key=12\n")}) {
    EXPECT_FALSE(parseGet(bad).ok()) << bad;
  }
}

}  // namespace
