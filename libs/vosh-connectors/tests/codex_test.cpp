/*
 * Tests a connector that spreads its settings over two files: a provider table spliced into the
 * user's config.toml and a separate vosh.config.toml that it owns whole. The tests install through
 * a real FileManifestStore or an in-memory FakeStore, then compare bytes, receipts and statuses.
 * The central promise is that an install leaves the user's other text alone and that uninstall
 * brings back the exact earlier bytes. Failure tests check that a refused or broken install leaves
 * config.toml as it was.
 */
#include "codex.hpp"

#include <toml++/toml.h>

#include <gtest/gtest.h>

#include "connector_support.hpp"
#include "vosh_core/fs.hpp"
#include "vosh_manifest/store.hpp"

namespace fs = std::filesystem;
using namespace vosh_connectors;
using namespace vosh_connectors_test;
using vosh_core::InstallReceipt;
using vosh_core::ToolStatus;
using vosh_core::VoshError;

namespace {

const std::string BASE = "http://127.0.0.1:7878/v1";
const std::string PROVIDER_PART =
    "[model_providers.vosh]\n"
    "name = \"Vosh\"\n"
    "base_url = \"http://127.0.0.1:7878/v1\"\n"
    "env_key = \"VOSH_API_KEY\"\n"
    "wire_api = \"responses\"\n";
// The hash in a receipt covers both parts joined, though they land in two files: PROVIDER_PART in
// config.toml and this one, after PROFILE_HEADER, in vosh.config.toml.
const std::string PROFILE_PART =
    "model = \"vosh-auto\"\n"
    "model_provider = \"vosh\"\n"
    "model_context_window = 200000\n";

// A realistic user file: CRLF lines, comments, another provider, a
// `[model_providers]` header of its own and a leftover `profiles.vosh`.
const std::string USER_FILE =
    "# Codex settings\r\n"
    "model = \"o3\"  # default\r\n"
    "\r\n"
    "# providers I use\r\n"
    "[model_providers]\r\n"
    "\r\n"
    "[model_providers.openai]\r\n"
    "name = 'OpenAI'\r\n"
    "base_url = \"https://api.openai.test/v1\"\r\n"
    "\r\n"
    "[profiles.vosh]\r\n"
    "model = \"old\"\r\n"
    "\r\n"
    "[profiles.fast]\r\n"
    "model = \"o4-mini\"\r\n";

class CodexTest : public TempHome {
 protected:
  void SetUp() override {
    // The base SetUp creates the directory and fills home_, so both paths must be built after it.
    TempHome::SetUp();
    config_ = home_ / ".codex" / "config.toml";
    profile_ = home_ / ".codex" / "vosh.config.toml";
  }
  vosh_manifest::FileManifestStore store() const {
    return vosh_manifest::FileManifestStore(home_ / ".vosh" / "manifest.json",
                                            home_ / ".vosh" / "backups");
  }
  // Installs through `s` and stores the receipt as the wiring job does.
  InstallReceipt install(vosh_core::ManifestStore& s) {
    auto r = codex_.install(vosh_core::ProxyConfig{"https://up.test", "vk-secret", 7878}, s);
    EXPECT_TRUE(r) << r.error().display();
    // A failed install has no receipt to dereference. The test is already marked as failed by now,
    // so an empty receipt is returned.
    if (!r) return {};
    auto m = s.read().value();
    m.tools["codex"] = *r;
    EXPECT_TRUE(s.write(m));
    return *r;
  }
  ToolStatus status(const InstallReceipt& r) const {
    auto s = codex_.status(r);
    EXPECT_TRUE(s) << s.error().display();
    // No test here expects Orphaned through this helper, so an error cannot pass for a correct
    // status.
    return s.value_or(ToolStatus::Orphaned);
  }
  std::size_t backup_count() const {
    fs::path dir = home_ / ".vosh" / "backups";
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::recursive_directory_iterator(dir), {}));
  }

  CodexConnector codex_;
  fs::path config_;
  fs::path profile_;
};

TEST(CodexText, CanonicalTextAndProfileFile) {
  EXPECT_EQ(codex::managed_block_string(BASE), PROVIDER_PART + PROFILE_PART);
  EXPECT_EQ(codex::PROFILE_HEADER.size(), 222u);
  EXPECT_EQ(codex::profile_file_contents(), std::string(codex::PROFILE_HEADER) + PROFILE_PART);
}

TEST_F(CodexTest, InstallKeepsTheUsersBytesAndUninstallRestoresThem) {
  struct Case {
    const char* what;
    std::optional<std::string> before;  // nullopt: no file
    std::string after;
  };
  // Removing profiles.vosh takes an emptied [profiles] header with it. In the realistic file the
  // provider goes after the last model_providers table, the CRLF blank line ahead of
  // [profiles.vosh] disappears with that table, and the one ahead of [profiles.fast] stays.
  // Inserted lines end in LF while the user's keep CRLF.
  const Case cases[] = {
      {"missing file", std::nullopt, PROVIDER_PART},
      {"empty file", "", PROVIDER_PART},
      {"profiles holding only vosh", "top = 1\n\n[profiles]\n[profiles.vosh]\nmodel = \"x\"\n",
       "top = 1\n\n" + PROVIDER_PART},
      {"realistic file", USER_FILE,
       "# Codex settings\r\n"
       "model = \"o3\"  # default\r\n"
       "\r\n"
       "# providers I use\r\n"
       "[model_providers]\r\n"
       "\r\n"
       "[model_providers.openai]\r\n"
       "name = 'OpenAI'\r\n"
       "base_url = \"https://api.openai.test/v1\"\r\n"
       "\n" +
           PROVIDER_PART +
           "\r\n"
           "[profiles.fast]\r\n"
           "model = \"o4-mini\"\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one HOME, so config, manifest and backups are cleared to make the next
    // install a first install again.
    fs::remove_all(home_ / ".codex");
    fs::remove_all(home_ / ".vosh");
    if (c.before) put(config_, *c.before);
    auto s = store();

    InstallReceipt r = install(s);
    EXPECT_EQ(slurp(config_), c.after);
    EXPECT_EQ(slurp(profile_), codex::profile_file_contents());
    // The hash is taken over the fixed text, not over the file, so it is the same whatever the
    // user's config held.
    EXPECT_EQ(r.managed_hash, vosh_core::sha256_hex(PROVIDER_PART + PROFILE_PART));
    EXPECT_EQ(r.config_path, config_);
    EXPECT_EQ(r.proxy_base, BASE);
    EXPECT_EQ(r.backup_dir, home_ / ".vosh" / "backups" / "codex");
    auto parsed = toml::parse(slurp(config_));
    EXPECT_EQ(parsed["model_providers"]["vosh"]["base_url"].value<std::string>(), BASE);
    EXPECT_FALSE(parsed["profiles"]["vosh"]);
    EXPECT_EQ(status(r), ToolStatus::Routed);

    // A reconnect keeps the first install's snapshots.
    std::size_t backups = backup_count();
    InstallReceipt again = install(s);
    EXPECT_EQ(backup_count(), backups);
    EXPECT_EQ(again.backup_dir, r.backup_dir);
    EXPECT_EQ(slurp(config_), c.after);

    // The second receipt must still lead back to the bytes from before the first install. A
    // snapshot taken by the reconnect would hold the file with the provider already in it, and
    // restoring that would leave the tool routed.
    ASSERT_TRUE(codex_.uninstall(again, s));
    if (c.before) {
      EXPECT_EQ(slurp(config_), *c.before);
    } else {
      EXPECT_FALSE(exists_nofollow(config_));
    }
    EXPECT_FALSE(exists_nofollow(profile_));
  }
}

TEST_F(CodexTest, StatusFollowsTheValuesNotTheirForm) {
  auto s = store();
  put(config_, "[model_providers.openai]\nname = \"OpenAI\"\n");
  InstallReceipt r = install(s);
  const std::string config = slurp(config_);
  const std::string profile = slurp(profile_);

  // Changes the first match only and fails the test when there is none, so a case cannot quietly
  // run on unedited text.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  struct Case {
    const char* what;
    std::optional<std::string> config;   // nullopt: the file is deleted
    std::optional<std::string> profile;  // nullopt: the file is deleted
    ToolStatus expected;
  };
  // Values are compared after parsing, so quoting, comments, extra keys, inline tables and number
  // bases do not matter: 0x30d40 is 3 * 65536 + 3392 = 200000. A changed value or a missing
  // env_key is Drifted. Disconnected means that a piece is gone, such as either file, the provider
  // table or the profile's model, or that profiles.vosh is back in config.toml.
  const Case cases[] = {
      {"as installed", config, profile, ToolStatus::Routed},
      {"literal string, extra key and comment",
       replace(config, "name = \"Vosh\"", "name = 'Vosh' # ours\nextra = 1"), profile,
       ToolStatus::Routed},
      {"hexadecimal context window", config, replace(profile, "200000", "0x30d40"),
       ToolStatus::Routed},
      {"provider as an inline table",
       "model_providers.vosh = { name = \"Vosh\", base_url = \"" + BASE +
           "\", env_key = \"VOSH_API_KEY\", wire_api = \"responses\" }\n",
       profile, ToolStatus::Routed},
      {"wire_api changed", replace(config, "\"responses\"", "\"chat\""), profile,
       ToolStatus::Drifted},
      {"base_url changed", replace(config, "7878", "7879"), profile, ToolStatus::Drifted},
      {"env_key missing", replace(config, "env_key = \"VOSH_API_KEY\"\n", ""), profile,
       ToolStatus::Drifted},
      {"model changed", config, replace(profile, "vosh-auto", "other"), ToolStatus::Drifted},
      {"profile file deleted", config, std::nullopt, ToolStatus::Disconnected},
      {"profile lacks model", config, replace(profile, "model = \"vosh-auto\"\n", ""),
       ToolStatus::Disconnected},
      {"profiles.vosh added", config + "\n[profiles.vosh]\nmodel = \"x\"\n", profile,
       ToolStatus::Disconnected},
      {"provider table removed", "[model_providers.openai]\nname = \"OpenAI\"\n", profile,
       ToolStatus::Disconnected},
      {"config file deleted", std::nullopt, profile, ToolStatus::Disconnected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both files go first, so that nullopt leaves the file missing instead of keeping the one from
    // the previous case.
    fs::remove(config_);
    fs::remove(profile_);
    if (c.config) put(config_, *c.config);
    if (c.profile) put(profile_, *c.profile);
    EXPECT_EQ(status(r), c.expected);
  }

  // A config that cannot be parsed or read gives an error rather than a status: the unclosed
  // header yields ConfigParse, and a directory in the file's place yields Io.
  put(config_, "[model_providers\n");
  auto bad = codex_.status(r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().get<VoshError::ConfigParse>()->path, config_);
  fs::remove(config_);
  fs::create_directories(config_);
  EXPECT_EQ(codex_.status(r).error().kind(), VoshError::Kind::Io);
}

TEST_F(CodexTest, ProviderThatIsNotATableFailsBeforeWriting) {
  struct Case {
    std::string text;
    std::string message;
  };
  // TOML does not let a [model_providers.vosh] header extend an inline table, a plain value or an
  // array of tables, so the provider text cannot be added to these files. The message says "not a
  // table" for inline tables as well. Status, in contrast, accepts the provider in inline form.
  const Case cases[] = {
      {"model_providers = { openai = { name = \"x\" } }\n",
       "`model_providers` exists in config.toml but is not a table"},
      {"model_providers = 1\n", "`model_providers` exists in config.toml but is not a table"},
      {"[model_providers]\nvosh = { name = \"x\" }\n",
       "`model_providers.vosh` exists in config.toml but is not a table"},
      {"[[model_providers.vosh]]\nname = \"x\"\n",
       "`model_providers.vosh` exists in config.toml but is not a table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fs::remove_all(home_ / ".codex");
    fs::remove_all(home_ / ".vosh");
    put(config_, c.text);
    auto s = store();
    auto r = codex_.install(vosh_core::ProxyConfig{"", "", 7878}, s);
    ASSERT_FALSE(r);
    const auto* e = r.error().get<VoshError::ConfigParse>();
    ASSERT_NE(e, nullptr) << r.error().debug();
    EXPECT_EQ(e->path, config_);
    EXPECT_EQ(e->message, c.message);
    // Unchanged bytes and no profile file show that the check comes ahead of both writes.
    EXPECT_EQ(slurp(config_), c.text);
    EXPECT_FALSE(exists_nofollow(profile_));
  }
}

TEST_F(CodexTest, FailedFirstInstallPutsTheConfigBack) {
  put(config_, USER_FILE);
  fs::create_directories(profile_);  // the profile write cannot replace a directory
  auto s = store();
  auto r = codex_.install(vosh_core::ProxyConfig{"", "", 7878}, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VoshError::Kind::Io);
  EXPECT_EQ(slurp(config_), USER_FILE);
}

TEST_F(CodexTest, UninstallDeletesAProfileThatWasNeverBackedUp) {
  put(config_, "a = 1\n");
  FakeStore s;
  // Only the config has a snapshot. Uninstall restores that one and deletes the profile, which has
  // no earlier bytes to return to.
  s.backups[config_] = std::string("a = 1\n");
  InstallReceipt r;
  r.tool = vosh_core::ToolId("codex");
  r.config_path = config_;

  put(profile_, "ours\n");
  ASSERT_TRUE(codex_.uninstall(r, s));
  EXPECT_FALSE(exists_nofollow(profile_));
  EXPECT_TRUE(codex_.uninstall(r, s));  // already gone is fine

  // Without a snapshot of the config there is nothing to restore, and that is an error, unlike a
  // missing profile.
  FakeStore empty;
  auto missing = codex_.uninstall(r, empty);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), VoshError::Kind::BackupMissing);
}

TEST_F(CodexTest, DetectAndPaths) {
  EXPECT_EQ(codex_.config_paths(), (std::vector<fs::path>{config_, profile_}));
  // With no receipt the answer depends on detection: Orphaned while the program is not found,
  // Unconfigured once it is on PATH.
  EXPECT_EQ(codex_.status(std::nullopt).value(), ToolStatus::Orphaned);
  EXPECT_FALSE(codex_.detect().value());

  // put() sets no execute bit, so a plain file of that name on PATH is enough. No config file
  // exists here either, yet its path is reported.
  put(home_ / "bin" / "codex", "");
  path_var_.set((home_ / "bin").string());
  auto d = codex_.detect().value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id.str(), "codex");
  EXPECT_EQ(d->name, "Codex CLI");
  EXPECT_EQ(d->config_path, config_);
  EXPECT_EQ(d->extra_paths, std::vector<fs::path>{profile_});
  EXPECT_EQ(codex_.status(std::nullopt).value(), ToolStatus::Unconfigured);
}

}  // namespace
