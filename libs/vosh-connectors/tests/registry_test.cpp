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

TEST(Registry, ConnectorsFollowTheTableOrderWithTheirNames) {
  auto list = all_connectors();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front()->id().str(), "codex");
  std::size_t row = 0;
  for (const auto& c : list) {
    std::string id = c->id().str();
    while (row < TOOL_TABLE.size() && TOOL_TABLE[row].id != id) ++row;
    ASSERT_LT(row, TOOL_TABLE.size()) << id << " is missing from the table or out of order";
    EXPECT_EQ(c->name(), TOOL_TABLE[row].name) << id;
    ++row;
  }
  // Every call builds new objects.
  EXPECT_NE(all_connectors().front().get(), list.front().get());
}

}  // namespace
