/*
 * Checks the strict IPv4 parsers for addresses, prefixes and endpoints. Each test compares an
 * optional result with the expected value, or with nullopt where the text must be refused. The
 * prefix and endpoint cases also refuse text whose address part is malformed.
 */
#include "src/ipv4.hpp"

#include <gtest/gtest.h>

#include <optional>

TEST(ParseIpv4Address, AcceptsOnlyFourCanonicalDecimalFields) {
  struct Case { const char* text; std::optional<uint32_t> address; } cases[] = {
      {"10.99.0.2", 0x0A630002},
      {"0.0.0.0", 0},
      {"255.255.255.255", 0xFFFFFFFF},
      {"10.099.0.2", std::nullopt},   // leading zero
      {"10.99.0.00", std::nullopt},
      {"256.0.0.1", std::nullopt},
      {"10.99.0", std::nullopt},
      {"10.99.0.2.5", std::nullopt},
      {"10..0.2", std::nullopt},
      {"10.99.0.2.", std::nullopt},
      {".10.99.0.2", std::nullopt},
      {"", std::nullopt},
      {" 10.99.0.2", std::nullopt},   // trimming is the caller's
      {"+1.2.3.4", std::nullopt},
      {"10.99.0.2%eth0", std::nullopt},
      {"[10.99.0.2]", std::nullopt},
      {"::ffff:10.99.0.2", std::nullopt},
      {"99999999999.1.1.1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIpv4Address(c.text), c.address) << c.text;
}

TEST(ParseIpv4Prefix, SplitsAtTheLastSlashAndKeepsHostBits) {
  struct Case { const char* text; std::optional<Ipv4Prefix> prefix; } cases[] = {
      {"10.99.0.2/24", Ipv4Prefix{0x0A630002, 24}},
      {"0.0.0.0/0", Ipv4Prefix{0, 0}},
      {"10.99.0.2/32", Ipv4Prefix{0x0A630002, 32}},
      {"10.99.0.2/33", std::nullopt},
      {"10.99.0.2/024", std::nullopt},
      {"10.99.0.2/00", std::nullopt},
      {"10.99.0.2/+24", std::nullopt},
      {"10.99.0.2/-1", std::nullopt},
      {"10.99.0.2/", std::nullopt},
      {"10.99.0.2", std::nullopt},
      {"10.99.0.2/24/24", std::nullopt},
      {"10.99.0.2/99999999999999999999", std::nullopt},
      {"::ffff:10.99.0.2/120", std::nullopt},
      {"10.99.0.2/24 ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIpv4Prefix(c.text), c.prefix) << c.text;
}

TEST(ParseIpv4Endpoint, SplitsAtTheLastColonAndAllowsLeadingZerosInThePort) {
  // The port is limited by value and not by digit count: `000000065535` passes, `65536` does not.
  // Unlike prefix lengths, ports may have leading zeros.
  struct Case { const char* text; std::optional<Ipv4Endpoint> endpoint; } cases[] = {
      {"127.0.0.1:820", Ipv4Endpoint{0x7F000001, 820}},
      {"10.0.0.1:0820", Ipv4Endpoint{0x0A000001, 820}},
      {"192.168.1.1:0", Ipv4Endpoint{0xC0A80101, 0}},
      {"10.0.0.1:65535", Ipv4Endpoint{0x0A000001, 65535}},
      {"10.0.0.1:000000065535", Ipv4Endpoint{0x0A000001, 65535}},
      {"10.0.0.1:65536", std::nullopt},
      {"10.0.0.1", std::nullopt},
      {"10.0.0.1:", std::nullopt},
      {"10.0.0.1:+1", std::nullopt},
      {"10.0.0.1:1:2", std::nullopt},
      {"[10.0.0.1]:820", std::nullopt},
      {"[::ffff:10.0.0.1]:820", std::nullopt},
      {"localhost:820", std::nullopt},
      {":820", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIpv4Endpoint(c.text), c.endpoint) << c.text;
}

TEST(Ipv4Endpoint, TextHasNoLeadingZeros) {
  EXPECT_EQ(parseIpv4Endpoint("10.0.0.1:0820")->text(), "10.0.0.1:820");
}
