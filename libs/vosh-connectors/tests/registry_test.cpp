/*
 * Checks that the tool table has distinct ids and names and that `all_connectors()` returns one
 * connector per row, in the same order.
 */
#include "vosh_connectors/registry.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

using namespace vosh_connectors;

namespace {

TEST(Registry, TableIdsAndNamesAreDistinct) {
  std::set<std::string_view> ids;
  std::set<std::string_view> names;
  for (const auto& row : TOOL_TABLE) {
    EXPECT_TRUE(ids.insert(row.id).second) << row.id;
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
  }
}

TEST(Registry, EveryToolHasItsConnectorInTableOrder) {
  auto list = all_connectors();
  // Must stop the test on a mismatch, because the loop uses one index for both lists.
  ASSERT_EQ(list.size(), TOOL_TABLE.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i]->id().str(), TOOL_TABLE[i].id) << "position " << i;
    EXPECT_EQ(list[i]->name(), TOOL_TABLE[i].name) << "position " << i;
  }
  EXPECT_EQ(list.front()->id().str(), "codex");
  // Every call builds new objects.
  EXPECT_NE(all_connectors().front().get(), list.front().get());
}

}  // namespace
