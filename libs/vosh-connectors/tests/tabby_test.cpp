/*
 * Checks how `TabbyConnector` edits `config.toml`: it points the `http` tables of the chat,
 * completion and embedding roles at the proxy and keeps the rest of the user's file. The constants
 * hold whole files before and after an install, built with `http_table`. The tests install,
 * compare the text, ask for the status with the receipt and uninstall, with state kept under
 * `.vosh` in the temporary home. `TABBY_ROOT` and `PATH` steer where the file lies and whether the
 * tool is found.
 */
#include "tabby.hpp"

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

// The key order is that of a table the connector creates; in an existing table the keys stay where
// they were.
std::string http_table(const std::string& role) {
  return "[model." + role + ".http]\n" + "kind = \"openai/" + role +
         "\"\n"
         "api_endpoint = \"http://127.0.0.1:7878/v1\"\n"
         "api_key = \"vk-secret_1\"\n"
         "model_name = \"vosh-auto\"\n";
}
const std::string FRESH_FILE =
    http_table("chat") + "\n" + http_table("completion") + "\n" + http_table("embedding");

// A hand-written file: a `[model]` header with a comment above it, the
// user's own chat backend with a key of its own, and tables around it.
const std::string USER_FILE =
    "# Tabby\n"
    "[[repositories]]\n"
    "name = \"vosh\"\n"
    "git_url = \"https://git.test/vosh.git\"\n"
    "\n"
    "# models\n"
    "[model]\n"
    "\n"
    "[model.chat.http]\n"
    "kind = \"ollama/chat\"   # local for now\n"
    "model_name = \"qwen2.5-coder\"\n"
    "api_endpoint = \"http://localhost:11434\"\n"
    "timeout_secs = 30\n"
    "\n"
    "[server]\n"
    "completion_timeout = 30_000\n";

// Keys already in the chat table are changed in place, and the comment after `kind` goes with the
// old value. `api_key` was missing, so it is added after `timeout_secs`, the last key. The two new
// tables go behind the chat table and ahead of `[server]`, not to the end of the file.
const std::string USER_FILE_WIRED =
    "# Tabby\n"
    "[[repositories]]\n"
    "name = \"vosh\"\n"
    "git_url = \"https://git.test/vosh.git\"\n"
    "\n"
    "# models\n"
    "[model]\n"
    "\n"
    "[model.chat.http]\n"
    "kind = \"openai/chat\"\n"
    "model_name = \"vosh-auto\"\n"
    "api_endpoint = \"http://127.0.0.1:7878/v1\"\n"
    "timeout_secs = 30\n"
    "api_key = \"vk-secret_1\"\n"
    "\n" +
    http_table("completion") + "\n" + http_table("embedding") +
    "\n"
    "[server]\n"
    "completion_timeout = 30_000\n";

// Changes the first match only. The `ASSERT_` macros of gtest need a function that returns void,
// so a missing `from` is recorded by `EXPECT_NE` and the text is returned as it was.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class TabbyTest : public TempHome {
 protected:
  // The base goes first because the path is built from its `home_`.
  void SetUp() override {
    TempHome::SetUp();
    config_ = home_ / ".tabby" / "config.toml";
  }
  TabbyConnector tabby_;
  fs::path config_;
  // Starts unset, so that a value from the surrounding shell cannot move the file away from
  // `config_`.
  EnvVar root_var_{"TABBY_ROOT", std::nullopt};
};

// Role, kind, base and model make up a line. The API key is left out, which is why a changed key
// does not count as drift below.
TEST(TabbyText, CanonicalLinesPerRole) {
  EXPECT_EQ(TabbyConnector::managed_canonical(kBase),
            "chat|openai/chat|http://127.0.0.1:7878/v1|vosh-auto\n"
            "completion|openai/completion|http://127.0.0.1:7878/v1|vosh-auto\n"
            "embedding|openai/embedding|http://127.0.0.1:7878/v1|vosh-auto");
}

TEST_F(TabbyTest, InstallKeepsTheUsersFileAndUninstallRestoresIt) {
  struct Case {
    const char* what;
    std::optional<std::string> before;  // nullopt: no file
    std::string after;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, FRESH_FILE},
      {"empty file", "", FRESH_FILE},
      {"white space only, which stays", "\n  \n", FRESH_FILE + "\n  \n"},
      {"realistic file", USER_FILE, USER_FILE_WIRED},
      {"a role table with keys of its own", "[model.chat]\nenabled = true\n",
       "[model.chat]\nenabled = true\n\n" + FRESH_FILE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the file and the stored state of the case before, so no old backup or receipt is
    // found.
    fs::remove_all(home_ / ".tabby");
    fs::remove_all(home_ / ".vosh");
    if (c.before) put(config_, *c.before);
    auto store = store_in(home_);

    InstallReceipt r = install_recorded(tabby_, store);
    EXPECT_EQ(slurp(config_), c.after);
    EXPECT_TRUE(valid_toml_file(config_));
    EXPECT_EQ(r.managed_hash, vosh_core::sha256_hex(TabbyConnector::managed_canonical(kBase)));
    EXPECT_EQ(r.config_path, config_);
    EXPECT_EQ(r.proxy_base, kBase);
    EXPECT_EQ(status_of(tabby_, r), ToolStatus::Routed);

    InstallReceipt again = install_recorded(tabby_, store);
    // The backup must stay the one from before the first install. A new one would hold the wired
    // file, and uninstall could not bring back `before`.
    EXPECT_EQ(again.backup_dir, r.backup_dir);
    EXPECT_EQ(slurp(config_), c.after);

    uninstall_recorded(tabby_, store, again);
    if (c.before) {
      EXPECT_EQ(slurp(config_), *c.before);
    } else {
      EXPECT_FALSE(exists_nofollow(config_));
    }
  }
}

TEST_F(TabbyTest, StatusFollowsEachRolesValuesButNotTheKey) {
  put(config_, USER_FILE);
  auto store = store_in(home_);
  InstallReceipt r = install_recorded(tabby_, store);
  const std::string wired = slurp(config_);
  const std::string embedding = "[model.embedding.http]\n";

  struct Case {
    const char* what;
    std::optional<std::string> text;  // nullopt: the file is deleted
    ToolStatus expected;
  };
  // `replace` hits the first match, so `"vosh-auto"` and the key are those of chat. The embedding
  // cases start their search text at the table header, because the same endpoint occurs earlier. A
  // wrong string is `Drifted`; a number, a missing table or a missing file is `Disconnected`.
  const Case cases[] = {
      {"key changed", replace(wired, "\"vk-secret_1\"", "\"vk-new\""), ToolStatus::Routed},
      {"user key changed", replace(wired, "timeout_secs = 30", "timeout_secs = 5"),
       ToolStatus::Routed},
      {"chat model changed", replace(wired, "\"vosh-auto\"", "\"gpt\""), ToolStatus::Drifted},
      {"completion kind changed", replace(wired, "\"openai/completion\"", "\"openai/chat\""),
       ToolStatus::Drifted},
      {"embedding endpoint changed",
       replace(wired,
               embedding + "kind = \"openai/embedding\"\napi_endpoint = \"http://127.0.0.1:7878",
               embedding + "kind = \"openai/embedding\"\napi_endpoint = \"http://127.0.0.1:9"),
       ToolStatus::Drifted},
      {"embedding endpoint a number",
       replace(
           wired,
           embedding + "kind = \"openai/embedding\"\napi_endpoint = \"http://127.0.0.1:7878/v1\"",
           embedding + "kind = \"openai/embedding\"\napi_endpoint = 1"),
       ToolStatus::Disconnected},
      {"embedding table removed", replace(wired, "\n" + http_table("embedding"), ""),
       ToolStatus::Disconnected},
      {"no model tables", "[server]\nport = 1\n", ToolStatus::Disconnected},
      {"empty file", "", ToolStatus::Disconnected},
      {"file deleted", std::nullopt, ToolStatus::Disconnected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(config_);
    if (c.text) put(config_, *c.text);
    EXPECT_EQ(status_of(tabby_, r), c.expected);
  }

  put(config_, "[model.chat\n");
  auto bad = tabby_.status(r);
  ASSERT_FALSE(bad);
  ASSERT_NE(bad.error().get<VoshError::ConfigParse>(), nullptr);
  EXPECT_EQ(bad.error().get<VoshError::ConfigParse>()->path, config_);
}

TEST_F(TabbyTest, TableThatIsNotATableFailsWithoutWriting) {
  struct Case {
    std::string text;
    std::string what;
  };
  // An inline table and an array of tables are refused just as a string is. The message names the
  // outermost offender: `model` for the inline one, not `model.chat`.
  const Case cases[] = {
      {"model = \"gpt\"\n", "model"},
      {"model = { chat = { http = { kind = \"x\" } } }\n", "model"},
      {"[[model.completion]]\nkind = \"x\"\n", "model.completion"},
      // chat is handled first, yet nothing is written when embedding fails.
      {"[model.embedding]\nhttp = \"x\"\n", "model.embedding.http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fs::remove_all(home_ / ".vosh");
    put(config_, c.text);
    auto store = store_in(home_);
    auto r = tabby_.install(kConfig, store);
    ASSERT_FALSE(r);
    const auto* e = r.error().get<VoshError::ConfigParse>();
    ASSERT_NE(e, nullptr) << r.error().debug();
    EXPECT_EQ(e->path, config_);
    EXPECT_EQ(e->message, "`" + c.what + "` exists in config.toml but is not a table");
    EXPECT_EQ(slurp(config_), c.text);
  }
}

TEST_F(TabbyTest, RootMovesTheFileAndAnEmptyOneIsIgnored) {
  EXPECT_EQ(tabby_.config_paths(), std::vector<fs::path>{config_});
  EXPECT_EQ(tabby_.status(std::nullopt).value(), ToolStatus::Orphaned);

  root_var_.set("");
  EXPECT_EQ(tabby_.config_paths(), std::vector<fs::path>{config_});

  fs::path root = home_ / "tabby-root";
  root_var_.set(root.string());
  EXPECT_EQ(tabby_.config_paths(), std::vector<fs::path>{root / "config.toml"});
  // The store stays in `home_`; only the configuration moves to the new root.
  auto store = store_in(home_);
  InstallReceipt r = install_recorded(tabby_, store);
  EXPECT_EQ(r.config_path, root / "config.toml");
  EXPECT_EQ(slurp(root / "config.toml"), FRESH_FILE);
  auto d = tabby_.detect().value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id.str(), "tabby");
  EXPECT_EQ(d->name, "Tabby");
  EXPECT_EQ(d->config_path, root / "config.toml");

  root_var_.set(std::nullopt);
  put(home_ / "bin" / "tabby", "");
  path_var_.set((home_ / "bin").string());
  // `config_` was not written in this test, so the binary on `PATH` is what makes this
  // `Unconfigured` and not `Orphaned`.
  EXPECT_EQ(tabby_.status(std::nullopt).value(), ToolStatus::Unconfigured);
}

}  // namespace
