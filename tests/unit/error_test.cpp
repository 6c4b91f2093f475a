/*
 * Pins down how Error carries a text, an optional cause and an errno value, and how Result holds
 * either a value or an Error. Error::wrap puts a context in front of an inner error, and the tests
 * read the chain back through text(), message(), cause() and code().
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

TEST(Error, EmptyMeansNoFailure) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.text(), "");
  EXPECT_FALSE(none.cause());
}

TEST(Error, WrapJoinsContextAndCauseAndKeepsTheCause) {
  Error inner("not a WireGuard key");
  Error outer = Error::wrap("private key", inner);
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer.text(), "private key: not a WireGuard key");
  EXPECT_EQ(outer.message(), "private key");
  EXPECT_EQ(outer.cause().text(), "not a WireGuard key");
  EXPECT_EQ(Error::wrap("a", outer).text(), "a: private key: not a WireGuard key");
}

TEST(Error, KeepsTheErrnoValueOfTheNearestCauseThatHasOne) {
  EXPECT_EQ(Error("no code").code(), 0);
  EXPECT_EQ(Error().code(), 0);
  Error failed = Error::fromErrno("send: network is unreachable", 101);
  EXPECT_EQ(failed.code(), 101);
  EXPECT_EQ(Error::wrap("udp", failed).code(), 101);
  EXPECT_EQ(Error::wrap("udp", failed).text(), "udp: send: network is unreachable");
  // Neither wrap brings a code of its own, so 22 must come up from two levels down.
  EXPECT_EQ(Error::wrap("outer", Error::wrap("udp", Error::fromErrno("inner", 22))).code(), 22);
}

TEST(Result, HoldsValueOrError) {
  Result<int> good(7);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_FALSE(good.error());

  Result<int> bad(Error("boom"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "boom");
}
