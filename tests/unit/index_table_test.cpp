/*
 * Fills an IndexTable and checks that live indices never repeat, then follows one index through
 * replace and remove.
 */
#include "engine/index_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace wg {
namespace {

TEST(IndexTable, GivesDistinctIndicesAndFindsTheirValues) {
  IndexTable<std::string> table;
  std::set<uint32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    auto index = table.insert("value " + std::to_string(i));
    ASSERT_TRUE(index.ok());
    // The set's insert reports false in `second` for an index it already holds, which exposes a
    // repeat.
    EXPECT_TRUE(seen.insert(*index).second) << "index " << *index << " given twice";
  }
  EXPECT_EQ(table.size(), 2000u);
  uint32_t some = *seen.begin();
  ASSERT_TRUE(table.lookup(some));
  EXPECT_EQ(table.lookup(some)->substr(0, 6), "value ");
}

TEST(IndexTable, ReplacesAndRemovesOnlyLiveIndices) {
  IndexTable<int> table;
  uint32_t index = *table.insert(1);
  EXPECT_TRUE(table.replace(index, 2));
  EXPECT_EQ(table.lookup(index), 2);
  table.remove(index);
  EXPECT_FALSE(table.lookup(index));
  EXPECT_FALSE(table.replace(index, 3)) << "a freed index came back";
  // Removing an index twice must be harmless: the size stays 0 and is not counted down again.
  table.remove(index);
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace wg
