/*
 * Checks how numeric addresses, prefixes and endpoints are read from text, printed and compared.
 * Accepted inputs are parsed and printed again, so one table covers both directions, and the
 * refusal lists mark where the grammar ends. Endpoints are also taken through socket address
 * structures and back, with their length, family and byte order checked. The interface name test
 * reads the machine's own interface list, so it needs at least one interface.
 */
#include "engine/base/ip.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/un.h>

#include <cstring>
#include <string>

namespace {

using wg::Endpoint;
using wg::IpAddress;
using wg::IpFamily;
using wg::IpPrefix;

using namespace std::string_literals;

// A text to parse and the canonical text it must print as, which may differ in case, zeros or
// compression.
struct RoundTrip {
  std::string in, out;
};

TEST(IpAddress, ParsesAndPrintsCanonically) {
  const RoundTrip cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"fd00::1", "fd00::1"},
      {"FD00:0:0:0::01", "fd00::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"::", "::"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
  };
  for (const auto& c : cases) {
    auto parsed = IpAddress::parse(c.in);
    ASSERT_TRUE(parsed.ok()) << c.in;
    EXPECT_EQ(parsed->text(), c.out);
    EXPECT_EQ(parsed->family, c.in.find(':') == std::string::npos ? IpFamily::v4 : IpFamily::v6);
  }
  // A v4 address fills the first four of the sixteen bytes and the rest are zero.
  EXPECT_EQ(IpAddress::parse("10.1.2.3")->bytes, (std::array<uint8_t, 16>{10, 1, 2, 3}));
}

TEST(IpAddress, RefusesWhatIsNotANumericAddress) {
  for (const std::string& in : {""s, " 10.0.0.1"s, "10.0.0.1 "s, "010.0.0.1"s, "10.0.0"s, "256.0.0.1"s,
                                "10.0.0.1\0"s, "10.0.0.1\0.5"s, "fe80::1%eth0"s, "[::1]"s, "localhost"s,
                                "1::2::3"s, std::string(100, '1')}) {
    EXPECT_FALSE(IpAddress::parse(in).ok()) << in;
  }
}

TEST(IpPrefix, ParsesPrintsAndMasks) {
  struct Case {
    std::string in, text, masked;
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.1.2.3/8", "10.0.0.0/8"},
      {"10.1.2.3/32", "10.1.2.3/32", "10.1.2.3/32"},
      {"10.1.2.3/0", "10.1.2.3/0", "0.0.0.0/0"},
      {"192.168.1.255/23", "192.168.1.255/23", "192.168.0.0/23"},
      {"fd00::/64", "fd00::/64", "fd00::/64"},
      {"fd00::ffff/113", "fd00::ffff/113", "fd00::8000/113"},
      {"::1/128", "::1/128", "::1/128"},
      {"ffff::/0", "ffff::/0", "::/0"},
      {"10.0.0.0/08", "10.0.0.0/8", "10.0.0.0/8"},
  };
  for (const auto& c : cases) {
    auto parsed = IpPrefix::parse(c.in);
    ASSERT_TRUE(parsed.ok()) << c.in;
    EXPECT_EQ(parsed->text(), c.text);
    EXPECT_EQ(parsed->masked().text(), c.masked);
  }
}

// The length limit depends on the family, 32 or 128. A length of 256 must be refused before it is
// narrowed, since eight bits would turn it into 0, a prefix that matches everything.
TEST(IpPrefix, RefusesBadPrefixes) {
  for (const char* in : {"10.0.0.0", "10.0.0.0/", "/8", "10.0.0.0/33", "::/129", "10.0.0.0/-1",
                         "10.0.0.0/+8", "10.0.0.0/8 ", "10.0.0.0 /8", "10.0.0.0/256", "10.0.0.0/8/8",
                         "fd00::/64x", "host/8"}) {
    EXPECT_FALSE(IpPrefix::parse(in).ok()) << in;
  }
}

TEST(IpPrefix, ContainsOnlyItsOwnFamilyAndRange) {
  const IpPrefix p = *IpPrefix::parse("10.1.2.3/16");
  EXPECT_TRUE(p.contains(*IpAddress::parse("10.1.255.255")));
  EXPECT_FALSE(p.contains(*IpAddress::parse("10.2.0.0")));
  EXPECT_FALSE(IpPrefix::parse("0.0.0.0/0")->contains(*IpAddress::parse("::")));
  EXPECT_TRUE(IpPrefix::parse("::/0")->contains(*IpAddress::parse("fd00::1")));
}

// Ports are decimal even with a leading zero, and port 0 is accepted. Scope 0 means no scope, so
// "%0" disappears from the printed text.
TEST(Endpoint, ParsesAndPrintsBothFamilies) {
  const RoundTrip cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820"},
      {"10.0.0.1:0", "10.0.0.1:0"},
      {"10.0.0.1:0820", "10.0.0.1:820"},
      {"[2001:db8::1]:51820", "[2001:db8::1]:51820"},
      {"[::1]:65535", "[::1]:65535"},
      {"[FE80::1%7]:1", "[fe80::1%7]:1"},
      {"[fe80::1%0]:1", "[fe80::1]:1"},
  };
  for (const auto& c : cases) {
    auto parsed = Endpoint::parse(c.in);
    ASSERT_TRUE(parsed.ok()) << c.in;
    EXPECT_EQ(parsed->text(), c.out);
    // The printed form must parse back to an equal endpoint, scope included.
    EXPECT_EQ(*Endpoint::parse(parsed->text()), *parsed) << c.in;
  }
  const Endpoint v6 = *Endpoint::parse("[fe80::1%7]:443");
  EXPECT_EQ(v6.family(), IpFamily::v6);
  // The address alone carries no scope; that is read through scopeId().
  EXPECT_EQ(v6.address().text(), "fe80::1");
  EXPECT_EQ(v6.port(), 443);
  EXPECT_EQ(v6.scopeId(), 7u);
}

TEST(Endpoint, TakesAnInterfaceNameAsScope) {
  struct if_nameindex* interfaces = if_nameindex();
  ASSERT_NE(interfaces, nullptr);
  ASSERT_NE(interfaces[0].if_name, nullptr);
  // The name is copied because if_freenameindex releases the strings along with the array.
  const std::string name = interfaces[0].if_name;
  const unsigned index = interfaces[0].if_index;
  if_freenameindex(interfaces);
  auto parsed = Endpoint::parse("[fe80::1%" + name + "]:9");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->scopeId(), index);
  // The scope is held as an index, so the name given does not come back in the text.
  EXPECT_EQ(parsed->text(), "[fe80::1%" + std::to_string(index) + "]:9");
}

// A v6 address needs brackets before a port, because in "2001:db8::1:51820" the last group could
// be either; a v4 address must not have them. An empty scope, an unknown interface name and a null
// character inside or after the text are refused too.
TEST(Endpoint, RefusesBadEndpoints) {
  for (const std::string& in :
       {""s, "192.0.2.1"s, "192.0.2.1:"s, "192.0.2.1:65536"s, "192.0.2.1:-1"s, "192.0.2.1:+1"s,
        "192.0.2.1: 80"s, "192.0.2.1:80 "s, "2001:db8::1:51820"s, "[192.0.2.1]:80"s, "[2001:db8::1]"s,
        "[2001:db8::1]80"s, "2001:db8::1"s, "host:80"s, "[fe80::1%]:1"s, "[fe80::1%no-such-if0]:1"s,
        "[fe80::1%lo\0]:1"s, "[::1]:80\0"s, ":80"s}) {
    EXPECT_FALSE(Endpoint::parse(in).ok()) << in;
  }
}

TEST(Endpoint, ConvertsToAndFromSocketAddresses) {
  for (const char* text : {"192.0.2.1:51820", "[2001:db8::1]:51820", "[fe80::1%3]:7"}) {
    const Endpoint endpoint = *Endpoint::parse(text);
    auto back = Endpoint::fromSocketAddress(endpoint.socketAddress(), endpoint.socketAddressLength());
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, endpoint);
    EXPECT_EQ(back->text(), text);
    // One byte less than the family's structure needs must be refused, not read past its end.
    EXPECT_FALSE(Endpoint::fromSocketAddress(endpoint.socketAddress(), endpoint.socketAddressLength() - 1));
  }
  const Endpoint v4 = *Endpoint::parse("192.0.2.1:51820");
  const auto* in = reinterpret_cast<const sockaddr_in*>(v4.socketAddress());
  EXPECT_EQ(in->sin_family, AF_INET);
  EXPECT_EQ(ntohs(in->sin_port), 51820);
  EXPECT_EQ(ntohl(in->sin_addr.s_addr), 0xC0000201u);
  EXPECT_EQ(v4.socketAddressLength(), sizeof(sockaddr_in));

  // This structure is larger than sockaddr_in, so it is the family that gets it refused, not the
  // length.
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  EXPECT_FALSE(Endpoint::fromSocketAddress(reinterpret_cast<const sockaddr*>(&local), sizeof local));
  EXPECT_FALSE(Endpoint::fromSocketAddress(nullptr, 0));
}

TEST(Endpoint, EqualityIgnoresTheFlowLabelOnly) {
  const Endpoint a = *Endpoint::parse("[2001:db8::1]:51820");
  sockaddr_in6 labelled;
  // Working on a copy leaves the original endpoint without a label for the comparison.
  std::memcpy(&labelled, a.socketAddress(), sizeof labelled);
  labelled.sin6_flowinfo = htonl(0x12345);
  EXPECT_EQ(*Endpoint::fromSocketAddress(reinterpret_cast<const sockaddr*>(&labelled), sizeof labelled), a);
  // These differ from the first endpoint in port, address, scope and family in turn, and each
  // difference alone must break equality.
  for (const char* other : {"[2001:db8::1]:51821", "[2001:db8::2]:51820", "[2001:db8::1%1]:51820",
                            "192.0.2.1:51820"}) {
    EXPECT_FALSE(*Endpoint::parse(other) == a) << other;
  }
  // A default endpoint is the v4 unspecified address with port 0.
  EXPECT_EQ(Endpoint().text(), "0.0.0.0:0");
}

}  // namespace
