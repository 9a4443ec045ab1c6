/*
 * Checks that the OpenHands connector points the `[llm]` table of config.toml at the local proxy
 * by editing the text in place, and that uninstall undoes it. Receipts from install_recorded are
 * passed on to the status check, and in the first test to the uninstall. Results are compared as
 * text, so the user's comments, spacing and key order count as much as the values. The other tests
 * cover edits made after the install, forms of `llm` that are refused, and what counts as finding
 * the tool.
 */
#include "openhands.hpp"

#include <toml++/toml.h>

#include <gtest/gtest.h>

#include "connector_support.hpp"
#include "toml_check.hpp"
#include "vosh_core/fs.hpp"
#include "wiring_support.hpp"

namespace fs = std::filesystem;
using namespace vosh_connectors;
using namespace vosh_connectors_test;
using vosh_core::InstallReceipt;
using vosh_core::ToolStatus;
using vosh_core::VoshError;

namespace {

// Stands for the whole file when there was none or it was empty, and for the appended part when
// the file has no `[llm]` table.
const std::string LLM_TABLE =
    "[llm]\n"
    "model = \"openai/vosh-auto\"\n"
    "base_url = \"http://127.0.0.1:7878/v1\"\n"
    "api_key = \"vk-secret_1\"\n";

// A hand-written file: comments, odd spacing and an `[llm]` table of the
// user's own with a key we do not own.
const std::string USER_FILE =
    "[core]\n"
    "workspace_base = \"./workspace\"\n"
    "# keep the runtime\n"
    "runtime=\"docker\"\n"
    "\n"
    "[llm]\n"
    "# my model\n"
    "model   = \"anthropic/claude-sonnet\"\n"
    "api_key = 'sk-old'\n"
    "temperature = 0.0\n"
    "\n"
    "[sandbox]\n"
    "timeout = 120\n";

// Existing lines change only in their values: `model   =` keeps its odd spacing, while the
// single-quoted key becomes double-quoted. `base_url` was missing, so it joins the end of the
// table. It has to stand above `[sandbox]`, or it would belong to that table.
const std::string USER_FILE_WIRED =
    "[core]\n"
    "workspace_base = \"./workspace\"\n"
    "# keep the runtime\n"
    "runtime=\"docker\"\n"
    "\n"
    "[llm]\n"
    "# my model\n"
    "model   = \"openai/vosh-auto\"\n"
    "api_key = \"vk-secret_1\"\n"
    "temperature = 0.0\n"
    "base_url = \"http://127.0.0.1:7878/v1\"\n"
    "\n"
    "[sandbox]\n"
    "timeout = 120\n";

// Changes the first match only. A pattern that is not found fails the test, since the case would
// otherwise run on unedited text and might pass for the wrong reason. EXPECT is used because
// ASSERT cannot return from a function that has a result.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class OpenHandsTest : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    config_ = home_ / ".openhands" / "config.toml";
  }
  OpenHandsConnector openhands_;
  fs::path config_;
};

TEST_F(OpenHandsTest, InstallKeepsTheUsersFileAndUninstallRestoresIt) {
  struct Case {
    const char* what;
    std::optional<std::string> before;  // nullopt: no file
    std::string after;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, LLM_TABLE},
      {"empty file", "", LLM_TABLE},
      {"realistic file", USER_FILE, USER_FILE_WIRED},
      {"no llm table yet", "[core]\nruntime = \"docker\"\n",
       "[core]\nruntime = \"docker\"\n\n" + LLM_TABLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the tool's directory and `.vosh`, so no case starts from the file or backups of the
    // one before. The store is opened after that.
    fs::remove_all(home_ / ".openhands");
    fs::remove_all(home_ / ".vosh");
    if (c.before) put(config_, *c.before);
    auto store = store_in(home_);

    InstallReceipt r = install_recorded(openhands_, store);
    EXPECT_EQ(slurp(config_), c.after);
    EXPECT_TRUE(valid_toml_file(config_));
    // The digest covers the table name, model and base URL but not the key, so a new key does not
    // alter it.
    EXPECT_EQ(r.managed_hash, vosh_core::sha256_hex("llm|openai/vosh-auto|" + kBase));
    EXPECT_EQ(r.config_path, config_);
    EXPECT_EQ(r.proxy_base, kBase);
    EXPECT_EQ(status_of(openhands_, r), ToolStatus::Routed);

    // Installing over a wired file must change nothing and keep the first backup directory. A new
    // snapshot would hold the wired text, and uninstall would then bring that back instead of the
    // user's file.
    InstallReceipt again = install_recorded(openhands_, store);
    EXPECT_EQ(again.backup_dir, r.backup_dir);
    EXPECT_EQ(slurp(config_), c.after);

    uninstall_recorded(openhands_, store, again);
    // Empty and missing are different starting points: the first must come back empty, the second
    // must leave no file.
    if (c.before) {
      EXPECT_EQ(slurp(config_), *c.before);
    } else {
      EXPECT_FALSE(exists_nofollow(config_));
    }
  }
}

TEST_F(OpenHandsTest, StatusFollowsModelAndBase) {
  put(config_, USER_FILE);
  auto store = store_in(home_);
  InstallReceipt r = install_recorded(openhands_, store);
  const std::string wired = slurp(config_);

  struct Case {
    const char* what;
    std::optional<std::string> text;  // nullopt: the file is deleted
    ToolStatus expected;
  };
  // A non-empty value that differs is Drifted, as with port 7879 for 7878. An empty one, or a
  // model that is missing or a number, is Disconnected. So is an inline `llm` table, even with the
  // right values; install refuses that form too.
  const Case cases[] = {
      {"key changed", replace(wired, "\"vk-secret_1\"", "\"vk-new\""), ToolStatus::Routed},
      {"other key changed", replace(wired, "0.0", "0.7"), ToolStatus::Routed},
      {"model changed", replace(wired, "openai/vosh-auto", "openai/gpt"), ToolStatus::Drifted},
      {"base changed", replace(wired, "7878", "7879"), ToolStatus::Drifted},
      {"model emptied", replace(wired, "\"openai/vosh-auto\"", "\"\""), ToolStatus::Disconnected},
      {"base emptied", replace(wired, "\"http://127.0.0.1:7878/v1\"", "\"\""),
       ToolStatus::Disconnected},
      {"model removed", replace(wired, "model   = \"openai/vosh-auto\"\n", ""),
       ToolStatus::Disconnected},
      {"model a number", replace(wired, "\"openai/vosh-auto\"", "4"), ToolStatus::Disconnected},
      {"llm as an inline table",
       "llm = { model = \"openai/vosh-auto\", base_url = \"" + kBase + "\" }\n",
       ToolStatus::Disconnected},
      {"llm removed", "[core]\nruntime = \"docker\"\n", ToolStatus::Disconnected},
      {"file deleted", std::nullopt, ToolStatus::Disconnected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removed first, so that "file deleted" does not see the text of the case before it.
    fs::remove(config_);
    if (c.text) put(config_, *c.text);
    EXPECT_EQ(status_of(openhands_, r), c.expected);
  }

  put(config_, "[llm\n");
  auto bad = openhands_.status(r);
  ASSERT_FALSE(bad);
  ASSERT_NE(bad.error().get<VoshError::ConfigParse>(), nullptr);
  EXPECT_EQ(bad.error().get<VoshError::ConfigParse>()->path, config_);
  fs::remove(config_);
  // A directory in the file's place cannot be read. That must come out as an Io error and not pass
  // for a missing file, which is Disconnected.
  fs::create_directories(config_);
  EXPECT_EQ(openhands_.status(r).error().kind(), VoshError::Kind::Io);
}

// An inline table, a string and an array of tables are all valid TOML that already defines `llm`.
// Appending an `[llm]` table would define it twice and break the file, so install must refuse and
// leave the text alone.
TEST_F(OpenHandsTest, LlmThatIsNotATableFailsWithoutWriting) {
  for (std::string text :
       {"llm = { model = \"x\" }\n", "llm = \"gpt-4o\"\n", "[[llm]]\nmodel = \"x\"\n"}) {
    SCOPED_TRACE(text);
    fs::remove_all(home_ / ".vosh");
    put(config_, text);
    auto store = store_in(home_);
    auto r = openhands_.install(kConfig, store);
    ASSERT_FALSE(r);
    const auto* e = r.error().get<VoshError::ConfigParse>();
    ASSERT_NE(e, nullptr) << r.error().debug();
    EXPECT_EQ(e->path, config_);
    EXPECT_EQ(e->message, "`llm` exists in config.toml but is not a table");
    EXPECT_EQ(slurp(config_), text);
  }
}

TEST_F(OpenHandsTest, DetectByFileOrProgramNotTheDirectory) {
  EXPECT_EQ(openhands_.config_paths(), std::vector<fs::path>{config_});
  fs::create_directories(home_ / ".openhands");
  // With no receipt, the bare directory is not enough to find the tool, hence Orphaned and not
  // Unconfigured.
  EXPECT_EQ(openhands_.status(std::nullopt).value(), ToolStatus::Orphaned);

  put(config_, "");
  auto d = openhands_.detect().value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id.str(), "openhands");
  EXPECT_EQ(d->name, "OpenHands");
  EXPECT_EQ(d->config_path, config_);
  // Leaves only the directory, shown above not to count, so the last status rests on the program
  // alone.
  fs::remove(config_);

  put(home_ / "bin" / "openhands", "");
  path_var_.set((home_ / "bin").string());
  EXPECT_EQ(openhands_.status(std::nullopt).value(), ToolStatus::Unconfigured);
}

}  // namespace
