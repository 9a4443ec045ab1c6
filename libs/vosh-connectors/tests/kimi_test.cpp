/*
 * Runs the Kimi connector in a temporary home and compares the config.toml it leaves with expected
 * text, byte for byte. Install adds one provider table and one model table, keeps the rest of the
 * user's file, and returns a receipt that status and uninstall take as input. The receipt's hash
 * covers a text with a placeholder for the API key, so a changed key still reads as routed while a
 * changed base URL reads as drifted. A config that cannot be parsed or extended must give an
 * error.
 */
#include "kimi.hpp"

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

// The text whose hash goes into the receipt. It equals PROVIDER_WRITTEN, a blank line and
// MODEL_WRITTEN, except that the placeholder stands where the real key goes, so installs with
// different keys share one hash.
const std::string CANONICAL =
    "[providers.vosh]\n"
    "type = \"openai\"\n"
    "base_url = \"http://127.0.0.1:7878/v1\"\n"
    "api_key = \"__VOSH_API_KEY_PLACEHOLDER__\"\n"
    "\n"
    "[models.vosh-auto]\n"
    "provider = \"vosh\"\n"
    "model = \"vosh-auto\"\n"
    "max_context_size = 200000\n";

// The two tables are kept apart because user text can end up between them, as in USER_FILE_WIRED.
const std::string PROVIDER_WRITTEN =
    "[providers.vosh]\n"
    "type = \"openai\"\n"
    "base_url = \"http://127.0.0.1:7878/v1\"\n"
    "api_key = \"vk-secret_1\"\n";
const std::string MODEL_WRITTEN =
    "[models.vosh-auto]\n"
    "provider = \"vosh\"\n"
    "model = \"vosh-auto\"\n"
    "max_context_size = 200000\n";

// A hand-written file: odd spacing, comments, a `[providers]` header of the
// user's own with a comment above it, another provider and model.
const std::string USER_FILE =
    "# Kimi settings\n"
    "default_model   =   \"kimi-k2\"   # pinned\n"
    "\n"
    "# my providers\n"
    "[providers]\n"
    "\n"
    "[providers.moonshot]\n"
    "type = \"kimi\"\n"
    "base_url = 'https://api.moonshot.test/v1'\n"
    "api_key = \"sk-user\"\n"
    "\n"
    "# models\n"
    "[models]\n"
    "[models.kimi-k2]\n"
    "provider = \"moonshot\"\n"
    "model = \"kimi-k2-turbo-preview\"\n"
    "max_context_size = 262_144\n"
    "\n"
    "[loop_control]\n"
    "max_steps_per_run = 100\n";

// Each new table follows the last one of its own group: the provider comes after
// [providers.moonshot] and before the `# models` comment, the model after [models.kimi-k2] and
// before [loop_control]. The user's spacing, single quotes and `262_144` stay as typed, so parsing
// and reprinting the file would not match.
const std::string USER_FILE_WIRED =
    "# Kimi settings\n"
    "default_model   =   \"kimi-k2\"   # pinned\n"
    "\n"
    "# my providers\n"
    "[providers]\n"
    "\n"
    "[providers.moonshot]\n"
    "type = \"kimi\"\n"
    "base_url = 'https://api.moonshot.test/v1'\n"
    "api_key = \"sk-user\"\n"
    "\n" +
    PROVIDER_WRITTEN +
    "\n"
    "# models\n"
    "[models]\n"
    "[models.kimi-k2]\n"
    "provider = \"moonshot\"\n"
    "model = \"kimi-k2-turbo-preview\"\n"
    "max_context_size = 262_144\n"
    "\n" +
    MODEL_WRITTEN +
    "\n"
    "[loop_control]\n"
    "max_steps_per_run = 100\n";

// Changes the first match only. A `from` that is not found fails the test but returns the text
// unchanged, so a case cannot pass unnoticed on unedited text.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class KimiTest : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    config_ = home_ / ".kimi" / "config.toml";
  }
  // Counts directories as well as files, so a new snapshot in a subfolder changes the number. The
  // early return covers a home with no backups yet, where the iterator would throw.
  std::size_t backup_count() const {
    fs::path dir = home_ / ".vosh" / "backups";
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::recursive_directory_iterator(dir), {}));
  }

  KimiConnector kimi_;
  fs::path config_;
  // Starts out unset, so a value from the developer's shell cannot move the config away from
  // config_.
  EnvVar share_var_{"KIMI_SHARE_DIR", std::nullopt};
};

TEST(KimiText, CanonicalTextHoldsThePlaceholder) {
  EXPECT_EQ(kimi::managed_block_string(kBase), CANONICAL);
}

TEST_F(KimiTest, InstallKeepsTheUsersFileAndUninstallRestoresIt) {
  struct Case {
    const char* what;
    std::optional<std::string> before;  // nullopt: no file
    std::string after;
  };
  // A missing and an empty file both end up with just the two tables and no leading blank line.
  // They differ after uninstall: one is gone again, the other is back with zero bytes.
  const Case cases[] = {
      {"missing file", std::nullopt, PROVIDER_WRITTEN + "\n" + MODEL_WRITTEN},
      {"empty file", "", PROVIDER_WRITTEN + "\n" + MODEL_WRITTEN},
      {"realistic file", USER_FILE, USER_FILE_WIRED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both trees go, so that each case begins as a first install without earlier backups.
    fs::remove_all(home_ / ".kimi");
    fs::remove_all(home_ / ".vosh");
    if (c.before) put(config_, *c.before);
    auto store = store_in(home_);

    InstallReceipt r = install_recorded(kimi_, store);
    EXPECT_EQ(slurp(config_), c.after);
    EXPECT_TRUE(valid_toml_file(config_));
    EXPECT_EQ(r.managed_hash, vosh_core::sha256_hex(CANONICAL));
    EXPECT_EQ(r.config_path, config_);
    EXPECT_EQ(r.proxy_base, kBase);
    EXPECT_EQ(r.backup_dir, home_ / ".vosh" / "backups" / "kimi");
    // A correct install reads as routed, also below the user's tables.
    EXPECT_EQ(status_of(kimi_, r), ToolStatus::Routed);

    // A reconnect takes no new snapshot and changes nothing.
    std::size_t backups = backup_count();
    InstallReceipt again = install_recorded(kimi_, store);
    EXPECT_EQ(backup_count(), backups);
    EXPECT_EQ(again.backup_dir, r.backup_dir);
    EXPECT_EQ(slurp(config_), c.after);

    uninstall_recorded(kimi_, store, again);
    if (c.before) {
      EXPECT_EQ(slurp(config_), *c.before);
    } else {
      EXPECT_FALSE(exists_nofollow(config_));
    }
  }
}

TEST_F(KimiTest, EmptyKeyIsWrittenAsAnEmptyString) {
  auto store = store_in(home_);
  auto r = kimi_.install(vosh_core::ProxyConfig{"https://up.test", "", 7878}, store);
  ASSERT_TRUE(r) << r.error().display();
  auto parsed = toml::parse(slurp(config_));
  // A missing api_key would read as nullopt, which does not equal "", so this holds only if the
  // key was written out with an empty value.
  EXPECT_EQ(parsed["providers"]["vosh"]["api_key"].value<std::string>(), "");
  EXPECT_EQ(status_of(kimi_, *r), ToolStatus::Routed);
}

TEST_F(KimiTest, StatusCoversBothTablesExceptTheKey) {
  put(config_, USER_FILE);
  auto store = store_in(home_);
  InstallReceipt r = install_recorded(kimi_, store);
  const std::string wired = slurp(config_);

  struct Case {
    const char* what;
    std::optional<std::string> text;  // nullopt: the file is deleted
    ToolStatus expected;
  };
  // The key may change or vanish, and text outside the two tables is not compared. The inline,
  // dotted and array forms drift although type and URL are the same: a lost key is tolerated, so
  // it is the form that counts. With either table gone the tool is disconnected, not drifted. The
  // nested replace calls remove the header table first, since TOML rejects a file that defines
  // providers.vosh twice.
  const Case cases[] = {
      {"key changed", replace(wired, "\"vk-secret_1\"", "\"vk-other\""), ToolStatus::Routed},
      {"key line deleted", replace(wired, "api_key = \"vk-secret_1\"\n", ""), ToolStatus::Routed},
      {"comment above the table",
       replace(wired, "\n[providers.vosh]", "\n# ours\n[providers.vosh]"), ToolStatus::Routed},
      {"other provider changed", replace(wired, "sk-user", "sk-new"), ToolStatus::Routed},
      {"base_url changed", replace(wired, "7878", "7879"), ToolStatus::Drifted},
      {"context size changed", replace(wired, "= 200000", "= 100000"), ToolStatus::Drifted},
      {"key added to the model", replace(wired, "= 200000\n", "= 200000\nextra = true\n"),
       ToolStatus::Drifted},
      {"provider as an inline table",
       replace(replace(wired, "\n" + PROVIDER_WRITTEN, ""), "[providers]\n",
               "[providers]\nvosh = { type = \"openai\", base_url = \"" + kBase + "\" }\n"),
       ToolStatus::Drifted},
      {"provider as dotted keys",
       replace(replace(wired, "\n" + PROVIDER_WRITTEN, ""), "[providers]\n",
               "[providers]\nvosh.type = \"openai\"\nvosh.base_url = \"" + kBase + "\"\n"),
       ToolStatus::Drifted},
      {"provider as an array of tables", replace(wired, "[providers.vosh]", "[[providers.vosh]]"),
       ToolStatus::Drifted},
      {"model table removed", replace(wired, "\n" + MODEL_WRITTEN, ""), ToolStatus::Disconnected},
      {"provider table removed", replace(wired, "\n" + PROVIDER_WRITTEN, ""),
       ToolStatus::Disconnected},
      {"file deleted", std::nullopt, ToolStatus::Disconnected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(config_);
    if (c.text) put(config_, *c.text);
    EXPECT_EQ(status_of(kimi_, r), c.expected);
  }

  put(config_, "[providers\n");
  auto bad = kimi_.status(r);
  ASSERT_FALSE(bad);
  ASSERT_NE(bad.error().get<VoshError::ConfigParse>(), nullptr);
  EXPECT_EQ(bad.error().get<VoshError::ConfigParse>()->path, config_);
  fs::remove(config_);
  // A directory at the config path cannot be read as a file. Status reports an I/O error for it,
  // where a missing file would count as disconnected.
  fs::create_directories(config_);
  EXPECT_EQ(kimi_.status(r).error().kind(), VoshError::Kind::Io);
}

TEST_F(KimiTest, EntryThatIsNotATableFailsWithoutWriting) {
  struct Case {
    std::string text;
    std::string what;
  };
  // `what` is the dotted path of the entry in the way. An inline table is refused too: TOML does
  // not let a later header extend one.
  const Case cases[] = {
      {"providers = 1\n", "providers"},
      {"[providers]\nvosh = { type = \"openai\" }\n", "providers.vosh"},
      {"models = [1, 2]\n", "models"},
      {"[[models.vosh-auto]]\nprovider = \"x\"\n", "models.vosh-auto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fs::remove_all(home_ / ".vosh");
    put(config_, c.text);
    auto store = store_in(home_);
    auto r = kimi_.install(kConfig, store);
    ASSERT_FALSE(r);
    const auto* e = r.error().get<VoshError::ConfigParse>();
    ASSERT_NE(e, nullptr) << r.error().debug();
    EXPECT_EQ(e->path, config_);
    EXPECT_EQ(e->message, "`" + c.what + "` exists in config.toml but is not a table");
    EXPECT_EQ(slurp(config_), c.text);
  }
}

TEST_F(KimiTest, ShareDirMovesTheFileAndAnEmptyOneIsIgnored) {
  EXPECT_EQ(kimi_.config_paths(), std::vector<fs::path>{config_});
  EXPECT_EQ(kimi_.status(std::nullopt).value(), ToolStatus::Orphaned);

  share_var_.set("");
  EXPECT_EQ(kimi_.config_paths(), std::vector<fs::path>{config_});

  fs::path share = home_ / "share";
  share_var_.set(share.string());
  // With HOME unset, the path can come from nothing but the share directory.
  home_var_.set(std::nullopt);
  EXPECT_EQ(kimi_.config_paths(), std::vector<fs::path>{share / "config.toml"});
  put(share / "config.toml", "");
  auto d = kimi_.detect().value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id.str(), "kimi");
  EXPECT_EQ(d->name, "Kimi Code");
  EXPECT_EQ(d->config_path, share / "config.toml");
  EXPECT_TRUE(d->extra_paths.empty());

  share_var_.set(std::nullopt);
  home_var_.set(home_.string());
  // No config file exists under this home, so the program on PATH alone turns Orphaned into
  // Unconfigured.
  put(home_ / "bin" / "kimi", "");
  path_var_.set((home_ / "bin").string());
  EXPECT_EQ(kimi_.status(std::nullopt).value(), ToolStatus::Unconfigured);
}

}  // namespace
