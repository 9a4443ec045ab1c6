/*
 * Pins down a connector that is listed but refuses to wire anything, then checks the registry as a
 * whole. The Gemini tests show that its path follows an environment variable, while detect,
 * install and uninstall give the same negative answer even when the tool's traces are present. The
 * registry test compares the connectors' order and names with TOOL_TABLE.
 */
#include "gemini.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "connector_support.hpp"
#include "vosh_connectors/registry.hpp"
#include "wiring_support.hpp"

namespace fs = std::filesystem;
using namespace vosh_connectors;
using namespace vosh_connectors_test;
using vosh_core::ToolStatus;

namespace {

class GeminiTest : public TempHome {
 protected:
  EnvVar gemini_home_{"GEMINI_CLI_HOME", std::nullopt};
  GeminiConnector gemini_;
};

TEST_F(GeminiTest, ConfigPathFollowsGeminiCliHome) {
  fs::path in_home = home_ / ".gemini" / "settings.json";
  EXPECT_EQ(gemini_.config_paths(), std::vector<fs::path>{in_home});
  gemini_home_.set("/srv/g");
  EXPECT_EQ(gemini_.config_paths(), std::vector<fs::path>{"/srv/g/.gemini/settings.json"});
  // Empty counts as unset, never a path relative to the working directory.
  gemini_home_.set("");
  EXPECT_EQ(gemini_.config_paths(), std::vector<fs::path>{in_home});
}

TEST_F(GeminiTest, ListedButNeverDetectedNorWired) {
  EXPECT_EQ(gemini_.id().str(), "gemini");
  EXPECT_EQ(gemini_.name(), "Gemini CLI");
  // A settings file and a program on PATH are both put in place, so the empty detect result below
  // cannot come from a bare home directory.
  put(home_ / ".gemini" / "settings.json", "{}");
  put(home_ / "bin" / "gemini", "");
  path_var_.set((home_ / "bin").string());
  EXPECT_FALSE(gemini_.detect().value());
  EXPECT_EQ(status_of(gemini_, std::nullopt), ToolStatus::Orphaned);

  const std::string refusal =
      "gemini connector pending \u2014 OpenAI-compat path not yet documented; see "
      "questions/q-gemini-cli-openai-compat-config";
  FakeStore store;
  auto i = gemini_.install(kConfig, store);
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().kind(), vosh_core::VoshError::Kind::Other);
  EXPECT_EQ(i.error().display(), refusal);

  // The receipt is built by hand because install gives none. With it the status is Disconnected,
  // where no receipt at all gave Orphaned.
  vosh_core::InstallReceipt receipt;
  receipt.tool = vosh_core::ToolId("gemini");
  receipt.config_path = home_ / ".gemini" / "settings.json";
  EXPECT_EQ(status_of(gemini_, receipt), ToolStatus::Disconnected);
  auto u = gemini_.uninstall(receipt, store);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().display(), refusal);

  // Both refusals must come before any side effect: no snapshot, no restore, and the settings file
  // still holds its two characters.
  EXPECT_TRUE(store.snapshots_taken.empty());
  EXPECT_TRUE(store.restores_done.empty());
  EXPECT_EQ(slurp(home_ / ".gemini" / "settings.json"), "{}");
}

// The YAML and shell-file tools sit in the registry in table order.
TEST(Registry, ListsTheseConnectorsInTableOrder) {
  std::vector<std::string> listed;
  for (const auto& c : all_connectors()) listed.push_back(c->id().str());
  // The table is filtered down to the listed ids, so a row without a connector is allowed. A
  // connector without a row, or one listed twice, makes the two lists differ.
  std::vector<std::string> expected_order;
  for (const auto& row : TOOL_TABLE) {
    if (std::find(listed.begin(), listed.end(), row.id) != listed.end()) {
      expected_order.emplace_back(row.id);
    }
  }
  EXPECT_EQ(listed, expected_order);
  for (const char* id : {"aider", "hermes", "gemini", "goose", "mods", "llm"}) {
    auto it = std::find(listed.begin(), listed.end(), id);
    ASSERT_NE(it, listed.end()) << id;
    auto row = std::find_if(TOOL_TABLE.begin(), TOOL_TABLE.end(),
                            [&](const ToolRow& r) { return r.id == id; });
    // The index comes from the earlier call, so this relies on all_connectors() giving the same
    // order each time.
    EXPECT_EQ(all_connectors()[static_cast<std::size_t>(it - listed.begin())]->name(), row->name);
  }
}

}  // namespace
