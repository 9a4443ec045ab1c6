// A disconnect gives back every file the tool's connects wrote, also those
// no receipt names, and the directories they created.

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "api/tools.hpp"
#include "api_harness.hpp"
#include "vosh_core/paths.hpp"

namespace {

namespace fs = std::filesystem;
using vosh_core::ToolId;
using vosh_test::ApiDaemon;
using vosh_test::home_tree;
using vosh_test::read_file;
using vosh_test::write_file;

// Drives the daemon's connect and disconnect calls on a home directory and judges them by
// comparing home_tree() snapshots of paths and contents. One suite connects a tool twice, with
// another config file turning up in between, and expects one disconnect to put back both files.
// The other connects a tool in an empty home and expects it to be empty again afterwards. In both
// suites the ApiDaemon is created before anything under home() is read or written.
fs::path home() {
  return *vosh_core::home_dir();
}

// A failed listing is recorded as a test failure here, so a caller that expects false cannot pass
// just because the listing broke.
bool listed(const ApiDaemon& d, const std::string& id) {
  auto wirings = vosh_daemon::api::list_tool_wirings(d.state());
  EXPECT_TRUE(wirings);
  if (!wirings) return false;
  for (const auto& w : *wirings)
    if (w.id.str() == id) return true;
  return false;
}

struct LateFileCase {
  // Becomes the suffix of the test's name, so it may hold letters, digits and underscores but no
  // spaces or dashes.
  std::string name;
  std::string tool;
  std::map<std::string, std::string> before;  // relative to HOME, there at the first connect
  std::map<std::string, std::string> later;   // appear before the second connect
};

// GoogleTest finds this by argument lookup and prints the case's name in place of its raw bytes.
void PrintTo(const LateFileCase& c, std::ostream* os) {
  *os << c.name;
}

class LateFiles : public ::testing::TestWithParam<LateFileCase> {};

TEST_P(LateFiles, DisconnectRestoresEveryFileTheConnectsWrote) {
  const LateFileCase& c = GetParam();
  ApiDaemon d;
  for (const auto& [rel, text] : c.before) write_file(home() / rel, text);
  ASSERT_TRUE(vosh_daemon::api::connect_one(d.state(), ToolId(c.tool)));
  for (const auto& [rel, text] : c.later) write_file(home() / rel, text);
  // Taken after the first connect, so the later files are in it as written but the earlier ones in
  // wired form; the loop below puts their first texts back to get the state a disconnect must
  // reach.
  auto original = home_tree();
  for (const auto& [rel, text] : c.before) original[rel] = text;
  auto again = vosh_daemon::api::connect_one(d.state(), ToolId(c.tool));
  ASSERT_TRUE(again) << again.error().message;
  // Without this check the final comparison would also pass if the second connect had left the
  // later files alone.
  for (const auto& [rel, text] : c.later)
    EXPECT_NE(read_file(home() / rel), text) << rel << " was not wired by the second connect";

  auto restored = vosh_daemon::api::disconnect_one(d.state(), ToolId(c.tool));
  ASSERT_TRUE(restored);
  EXPECT_TRUE(*restored);
  // Every file, the first connect's and the later ones, holds its own bytes.
  EXPECT_EQ(home_tree(), original);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LateFiles,
    ::testing::Values(
        LateFileCase{"vscode_insiders_then_stable",
                     "vscode-copilot",
                     {{".config/Code - Insiders/User/settings.json",
                       "{\n  // mine\n  \"github.copilot.enable\": {\"*\": true}\n}\n"}},
                     {{".config/Code/User/settings.json", "{\"editor.fontSize\": 13}\n"}}},
        LateFileCase{"jetbrains_ide_installed_later",
                     "jetbrains",
                     {{".config/JetBrains/GoLand2024.1/options/ai-assistant.xml",
                       "<application>\n</application>\n"}},
                     {{".config/JetBrains/RubyMine2024.2/options/ai-assistant.xml",
                       "<application><component name=\"Other\"/></application>"}}},
        LateFileCase{"mcp_client_installed_later",
                     "mcp-generic",
                     {{".cursor/mcp.json", "{\"mcpServers\": {\"mine\": {\"url\": \"x\"}}}"}},
                     {{".config/chatgpt-mcp/config.json", "{}"}}}),
    [](const auto& info) { return info.param.name; });

class NoPriorDirectory : public ::testing::TestWithParam<std::string> {};

TEST_P(NoPriorDirectory, ConnectAndDisconnectLeaveNothingBehind) {
  ApiDaemon d;
  const std::string tool = GetParam();
  auto receipt = vosh_daemon::api::connect_one(d.state(), ToolId(tool));
  ASSERT_TRUE(receipt) << receipt.error().message;
  // Proves that the connect wrote something, which gives the comparison with an empty tree below
  // its meaning.
  EXPECT_FALSE(home_tree().empty());
  EXPECT_TRUE(listed(d, tool));

  auto restored = vosh_daemon::api::disconnect_one(d.state(), ToolId(tool));
  ASSERT_TRUE(restored);
  EXPECT_TRUE(*restored);
  EXPECT_EQ(home_tree(), (vosh_test::HomeTree{}));
  EXPECT_FALSE(listed(d, tool));
}

INSTANTIATE_TEST_SUITE_P(Tools, NoPriorDirectory,
                         ::testing::Values("codex", "llm", "droid", "hermes", "kimi", "tabby"),
                         [](const auto& info) { return info.param; });

}  // namespace
