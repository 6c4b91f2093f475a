/*
 * Checks the allowed-IPs table, which maps address prefixes to owners and answers lookups with the
 * longest match. The fixture tests use small hand-made tables whose owners are shared pointers,
 * named by short strings so that expectations read as address and owner pairs. The model test uses
 * plain ints as owners instead, and applies the same random changes to the table and to an ordered
 * map, comparing the two after each step.
 */
#include "engine/allowed_ips.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>

namespace {

using wg::AllowedIps;
using wg::IpAddress;
using wg::IpPrefix;
using Peer = std::shared_ptr<std::string>;

// The parse result is dereferenced unchecked, so the text must be a valid prefix; the same goes
// for address() below.
IpPrefix prefix(const std::string& text) { return *IpPrefix::parse(text); }
IpAddress address(const std::string& text) { return *IpAddress::parse(text); }

std::vector<std::string> texts(const std::vector<IpPrefix>& prefixes) {
  std::vector<std::string> out;
  for (const auto& p : prefixes) out.push_back(p.text());
  return out;
}

// A table with peers as the device holds them, and lookups by name.
class AllowedIpsTest : public ::testing::Test {
 protected:
  Peer peer(const std::string& name) {
    auto& slot = peers_[name];
    // A shared_ptr compares by pointer, not by the string it holds, so a name must give back the
    // same object each time for remove() and prefixesOf() to recognise the owner.
    if (!slot) slot = std::make_shared<std::string>(name);
    return slot;
  }
  void add(const std::string& text, const std::string& name) { table_.insert(prefix(text), peer(name)); }
  std::string ownerOf(const std::string& text) const {
    const Peer* owner = table_.lookup(address(text));
    // lookup() returns a pointer to the stored shared_ptr, hence the double dereference; null
    // means that no prefix covers the address.
    return owner ? **owner : "none";
  }
  void expectOwners(std::initializer_list<std::pair<const char*, const char*>> cases) const {
    for (const auto& [where, owner] : cases) EXPECT_EQ(ownerOf(where), owner) << where;
  }

  std::map<std::string, Peer> peers_;
  AllowedIps<Peer> table_;
};

TEST_F(AllowedIpsTest, LongestPrefixWinsAmongOverlappingPrefixes) {
  add("10.0.0.0/8", "a");
  add("10.1.2.3/32", "e");
  add("0.0.0.0/0", "d");
  add("10.1.0.0/16", "b");
  add("10.1.2.0/24", "c");
  add("10.1.2.128/25", "f");
  expectOwners({{"10.1.2.3", "e"},
                {"10.1.2.4", "c"},
                {"10.1.2.200", "f"},
                {"10.1.3.1", "b"},
                {"10.2.0.0", "a"},
                {"10.255.255.255", "a"},
                {"11.0.0.0", "d"},
                {"9.255.255.255", "d"},
                {"255.255.255.255", "d"}});
}

TEST_F(AllowedIpsTest, Ipv6AndIpv4AreSeparate) {
  add("2001:db8::/32", "a");
  add("2001:db8:1::/48", "b");
  add("2001:db8:1::1/128", "c");
  add("fd00::/8", "d");
  expectOwners({{"2001:db8:1::1", "c"},
                {"2001:db8:1::2", "b"},
                {"2001:db8:2::1", "a"},
                {"2001:db9::", "none"},
                {"fdff:ffff::1", "d"},
                {"fe00::", "none"},
                {"32.1.13.184", "none"}});  // 2001:0db8 as IPv4 bytes
  add("::/0", "v6default");
  EXPECT_EQ(ownerOf("0.0.0.0"), "none");
  EXPECT_EQ(ownerOf("::"), "v6default");
  add("0.0.0.0/0", "v4default");
  EXPECT_EQ(ownerOf("1.2.3.4"), "v4default");
  EXPECT_EQ(ownerOf("2001:db9::"), "v6default");
}

TEST_F(AllowedIpsTest, HostBitsAreClearedOnInsert) {
  add("192.168.1.77/24", "a");
  add("fd00::1234:5678/100", "a");
  // A /100 leaves 28 host bits, so of the last 32 bits, 0x12345678, only the top hex digit
  // survives: 0x10000000. The prefix therefore ends at fd00::1fff:ffff, and fd00::2000:0 is just
  // outside it.
  EXPECT_EQ(texts(table_.prefixesOf(peer("a"))),
            (std::vector<std::string>{"192.168.1.0/24", "fd00::1000:0/100"}));
  expectOwners({{"192.168.1.1", "a"}, {"fd00::1fff:ffff", "a"}, {"fd00::2000:0", "none"}});
  EXPECT_TRUE(table_.remove(prefix("192.168.1.200/24"), peer("a")));
  EXPECT_EQ(ownerOf("192.168.1.1"), "none");
}

TEST_F(AllowedIpsTest, InsertReplacesTheOwnerOfTheSamePrefix) {
  add("10.0.0.0/8", "a");
  add("10.9.9.9/8", "b");
  EXPECT_EQ(ownerOf("10.1.1.1"), "b");
  EXPECT_TRUE(table_.prefixesOf(peer("a")).empty());
  EXPECT_EQ(texts(table_.prefixesOf(peer("b"))), std::vector<std::string>{"10.0.0.0/8"});
}

TEST_F(AllowedIpsTest, RemoveOnePrefixOnlyForItsOwner) {
  add("10.0.0.0/8", "a");
  add("10.1.0.0/16", "b");
  add("10.1.2.0/24", "a");
  EXPECT_FALSE(table_.remove(prefix("10.1.0.0/16"), peer("a")));  // not a's
  EXPECT_FALSE(table_.remove(prefix("10.1.0.0/17"), peer("b")));  // not stored
  EXPECT_FALSE(table_.remove(prefix("10.1.0.0/15"), peer("b")));  // not stored
  EXPECT_EQ(ownerOf("10.1.3.1"), "b");
  EXPECT_TRUE(table_.remove(prefix("10.1.0.0/16"), peer("b")));
  expectOwners({{"10.1.3.1", "a"}, {"10.1.2.1", "a"}});
  EXPECT_FALSE(table_.remove(prefix("10.1.0.0/16"), peer("b")));
  EXPECT_TRUE(table_.remove(prefix("10.0.0.0/8"), peer("a")));
  expectOwners({{"10.1.3.1", "none"}, {"10.1.2.1", "a"}});
}

TEST_F(AllowedIpsTest, RemoveAllOfOnePeerKeepsTheOthers) {
  add("10.0.0.0/8", "a");
  add("10.1.0.0/16", "b");
  add("10.1.2.0/24", "a");
  add("fd00::/64", "a");
  add("fd00::/63", "b");
  table_.removeAll(peer("a"));
  EXPECT_TRUE(table_.prefixesOf(peer("a")).empty());
  expectOwners({{"10.1.2.1", "b"}, {"10.2.0.0", "none"}, {"fd00::1", "b"}});
  table_.removeAll(peer("b"));
  expectOwners({{"10.1.2.1", "none"}, {"fd00::1", "none"}});
  add("10.0.0.0/8", "a");  // the emptied table still works
  EXPECT_EQ(ownerOf("10.1.2.1"), "a");
  table_.clear();
  EXPECT_EQ(ownerOf("10.1.2.1"), "none");
}

TEST_F(AllowedIpsTest, ListingIsOrderedAndIndependentOfInsertionOrder) {
  const std::vector<std::string> sorted = {
      "0.0.0.0/0",  "10.0.0.0/8", "10.0.0.0/16", "10.0.0.0/24", "10.0.1.0/24",
      "10.128.0.0/9", "192.168.0.0/16", "::/0", "fd00::/8", "fd00::1/128"};
  std::vector<std::string> shuffled = sorted;
  std::mt19937 random(3);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    AllowedIps<Peer> table;
    for (const auto& text : shuffled) table.insert(prefix(text), peer("a"));
    // Another owner's prefix sits between a's /8 and /16 at the same address, and must not show up
    // in a's listing.
    table.insert(prefix("10.0.0.0/12"), peer("other"));
    EXPECT_EQ(texts(table.prefixesOf(peer("a"))), sorted);
  }
}

// The trie against a plain list of prefixes: random overlapping prefixes
// inserted and removed, every lookup and the count compared with a linear
// scan, and the listings compared with the list's own order (family,
// address, length).
TEST(AllowedIpsModel, MatchesLinearLongestPrefixMatch) {
  using Key = std::tuple<wg::IpFamily, std::array<uint8_t, 16>, int>;
  std::mt19937 random(11);
  AllowedIps<int> table;
  std::map<Key, int> model;  // masked prefix -> owner
  auto prefixOf = [](const Key& key) { return IpPrefix{{std::get<0>(key), std::get<1>(key)}, std::get<2>(key)}; };
  auto randomAddress = [&] {
    IpAddress a;
    a.family = random() % 4 == 0 ? wg::IpFamily::v6 : wg::IpFamily::v4;
    // Few distinct values per byte, so that prefixes overlap often.
    for (int i = 0; i < a.bitLength() / 8; ++i) a.bytes[i] = uint8_t(random() % 3 * 0x55 + random() % 2);
    return a;
  };
  auto expectedOwner = [&](const IpAddress& a) {
    // Owners run from 0 to 3, so -1 can stand for no match. Starting bestBits at -1 lets a /0 win
    // when nothing longer matches, since 0 > -1. Ties cannot occur, because two matching prefixes
    // of equal length would have the same key.
    int best = -1, bestBits = -1;
    for (const auto& [key, owner] : model) {
      const IpPrefix p = prefixOf(key);
      if (p.contains(a) && p.bits > bestBits) best = owner, bestBits = p.bits;
    }
    return best;
  };
  for (int step = 0; step < 10000; ++step) {
    const IpAddress a = randomAddress();
    // The + 1 makes both extremes possible, /0 and the full length of 32 or 128 bits.
    const IpPrefix p = IpPrefix{a, int(random() % (a.bitLength() + 1))}.masked();
    const Key key{p.address.family, p.address.bytes, p.bits};
    const int owner = int(random() % 4);
    // Of 100 draws, 55 insert, 44 remove a single prefix and one clears a whole owner, rare enough
    // for the table to fill up in between.
    const unsigned action = random() % 100;
    if (action < 55) {
      table.insert(IpPrefix{a, p.bits}, owner);  // host bits left in
      model[key] = owner;
    } else if (action < 99) {
      auto found = model.find(key);
      // Removal must succeed only when this exact prefix is stored for this very owner; a prefix
      // held by another owner has to stay in both structures.
      const bool present = found != model.end() && found->second == owner;
      ASSERT_EQ(table.remove(p, owner), present) << p.text();
      if (present) model.erase(found);
    } else {
      table.removeAll(owner);
      std::erase_if(model, [&](const auto& entry) { return entry.second == owner; });
    }
    const IpAddress probe = randomAddress();
    const int* found = table.lookup(probe);
    ASSERT_EQ(found ? *found : -1, expectedOwner(probe)) << "step " << step << ": " << probe.text();
    ASSERT_EQ(table.size(), model.size()) << "step " << step;
  }
  for (int owner = 0; owner < 4; ++owner) {
    std::vector<IpPrefix> listed;
    // Walking the map yields the keys in sorted order, so comparing the vectors checks the order
    // of the listing as well as its content.
    for (const auto& [key, o] : model) {
      if (o == owner) listed.push_back(prefixOf(key));
    }
    EXPECT_EQ(table.prefixesOf(owner), listed) << "owner " << owner;
  }
}

}  // namespace
