/*
 * Runs a table of request paths through http::cleanPath and compares each result; `..` takes the
 * preceding segment away but stops at the root, so `/../..//a` comes out as `/a`.
 */
#include "http/target.hpp"

#include <gtest/gtest.h>

TEST(CleanPath, DropsEmptyAndDotSegmentsAndKeepsATrailingSlash) {
  struct Case {
    const char* path;
    const char* clean;
  } cases[] = {
      {"/", "/"},          {"/status", "/status"}, {"/a/b/", "/a/b/"},  {"/.well", "/.well"},
      {"/a..", "/a.."},    {"//", "/"},            {"//status", "/status"}, {"/a//b", "/a/b"},
      {"/a//", "/a/"},     {"/a/./b", "/a/b"},     {"/a/.", "/a"},      {"/./", "/"},
      {"/a/../b", "/b"},   {"/..", "/"},           {"/../..//a", "/a"}, {"/a/b/..", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::cleanPath(c.path), c.clean) << c.path;
}
