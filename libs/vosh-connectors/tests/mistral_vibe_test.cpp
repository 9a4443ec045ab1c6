/*
 * Checks that the TOML connector edits a hand-written file in place, touching its own provider,
 * model and active model and leaving the other text byte for byte. Input constants are paired with
 * the exact text expected after install. The install test runs each pair through install, a second
 * install and uninstall, which must return the starting state. The status test installs once and
 * then feeds edited copies of the wired text to status with the same receipt.
 */
#include "mistral_vibe.hpp"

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

// Both element constants end in a newline but carry no blank line around them, so the expected
// files built from them add the separators themselves.
const std::string PROVIDER_ELEMENT =
    "[[providers]]\n"
    "name = \"vosh\"\n"
    "api_base = \"http://127.0.0.1:7878/v1\"\n"
    "api_style = \"openai\"\n"
    "backend = \"generic\"\n"
    "api_key_env_var = \"VOSH_API_KEY\"\n";
const std::string MODEL_ELEMENT =
    "[[models]]\n"
    "name = \"vosh-auto\"\n"
    "provider = \"vosh\"\n"
    "alias = \"vosh-auto\"\n";
// The active_model line has to come first. In TOML a key that follows a [[providers]] header
// belongs to that element, so writing it lower down would no longer set the top-level value.
const std::string FRESH_FILE =
    "active_model = \"vosh-auto\"\n\n" + PROVIDER_ELEMENT + "\n" + MODEL_ELEMENT;

// A hand-written file with the tool's own provider and model, comments,
// odd spacing and a table after the arrays.
const std::string USER_FILE =
    "# Vibe settings\n"
    "active_model='devstral-medium'\n"
    "vim_keybindings = false\n"
    "\n"
    "[[providers]]\n"
    "name = \"mistral\"\n"
    "api_base   = \"https://api.mistral.test/v1\"\n"
    "api_key_env_var = \"MISTRAL_API_KEY\"\n"
    "\n"
    "[[models]]\n"
    "name = \"mistral-vibe-cli-latest\"   # the default\n"
    "provider = \"mistral\"\n"
    "alias = \"devstral-medium\"\n"
    "\n"
    "[tools.bash]\n"
    "permission = \"ask\"\n";

// Only the value after "active_model=" changes, which is why the missing space before the equals
// sign remains. The new provider goes after the last provider and the new model after the last
// model, ahead of [tools.bash]. The trailing comment and the wide spacing stay as typed.
const std::string USER_FILE_WIRED =
    "# Vibe settings\n"
    "active_model= \"vosh-auto\"\n"
    "vim_keybindings = false\n"
    "\n"
    "[[providers]]\n"
    "name = \"mistral\"\n"
    "api_base   = \"https://api.mistral.test/v1\"\n"
    "api_key_env_var = \"MISTRAL_API_KEY\"\n"
    "\n" +
    PROVIDER_ELEMENT +
    "\n"
    "[[models]]\n"
    "name = \"mistral-vibe-cli-latest\"   # the default\n"
    "provider = \"mistral\"\n"
    "alias = \"devstral-medium\"\n"
    "\n" +
    MODEL_ELEMENT +
    "\n"
    "[tools.bash]\n"
    "permission = \"ask\"\n";

// Two "vosh" providers (only the first is ours to replace) and a model
// named "vosh-auto" under another alias (not ours).
const std::string TWO_VOSH =
    "[[providers]]\n"
    "# old wiring\n"
    "name = \"vosh\"\n"
    "api_base = \"http://127.0.0.1:1/v1\"\n"
    "mine = 1\n"
    "\n"
    "[[providers]]\n"
    "name = \"vosh\"\n"
    "api_base = \"http://second\"\n"
    "\n"
    "[[models]]\n"
    "name = \"vosh-auto\"\n"
    "alias = \"other\"\n";
// The first "vosh" element is replaced whole, so its comment and its "mine" key go too. The
// existing model has the alias "other" and does not match, so a new element is appended after it.
// There was no active_model, so one is put at the top.
const std::string TWO_VOSH_WIRED =
    "active_model = \"vosh-auto\"\n"
    "\n" +
    PROVIDER_ELEMENT +
    "\n"
    "[[providers]]\n"
    "name = \"vosh\"\n"
    "api_base = \"http://second\"\n"
    "\n"
    "[[models]]\n"
    "name = \"vosh-auto\"\n"
    "alias = \"other\"\n"
    "\n" +
    MODEL_ELEMENT;

// Changes the first occurrence only. If the pattern is absent, the test is marked as failed and
// the text comes back unchanged, so a stale pattern cannot pass unnoticed. It uses EXPECT because
// ASSERT macros need a function that returns void.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class MistralVibeTest : public TempHome {
 protected:
  // The base set-up goes first, since config_ is built from home_.
  void SetUp() override {
    TempHome::SetUp();
    config_ = home_ / ".vibe" / "config.toml";
  }
  MistralVibeConnector vibe_;
  fs::path config_;
};

TEST(MistralVibeText, HashOfTheFixedShape) {
  // The base is the only input. The model and active parts are fixed text, so the digest says
  // nothing about what the file holds for them.
  EXPECT_EQ(
      MistralVibeConnector::managed_block_hash(kBase),
      vosh_core::sha256_hex(
          "provider.vosh.api_base=http://127.0.0.1:7878/v1;model=vosh-auto;active=vosh-auto"));
}

TEST_F(MistralVibeTest, InstallKeepsTheUsersFileAndUninstallRestoresIt) {
  struct Case {
    const char* what;
    std::optional<std::string> before;  // nullopt: no file
    std::string after;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, FRESH_FILE},
      {"blank file", " \n\t\n", FRESH_FILE},
      {"realistic file", USER_FILE, USER_FILE_WIRED},
      {"two vosh providers, a foreign vosh-auto model", TWO_VOSH, TWO_VOSH_WIRED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both directories are cleared between cases. A leftover ".vosh" could let a case reuse the
    // snapshot of the one before it, and uninstall would then restore the wrong text.
    fs::remove_all(home_ / ".vibe");
    fs::remove_all(home_ / ".vosh");
    if (c.before) put(config_, *c.before);
    auto store = store_in(home_);

    InstallReceipt r = install_recorded(vibe_, store);
    EXPECT_EQ(slurp(config_), c.after);
    EXPECT_TRUE(valid_toml_file(config_));
    EXPECT_EQ(r.managed_hash, MistralVibeConnector::managed_block_hash(kBase));
    EXPECT_EQ(r.config_path, config_);
    EXPECT_EQ(r.proxy_base, kBase);
    EXPECT_EQ(status_of(vibe_, r), ToolStatus::Routed);

    // Installing over a wired file must change nothing and keep the first backup directory. The
    // uninstall below uses this second receipt and still has to reach the text from before the
    // first install.
    InstallReceipt again = install_recorded(vibe_, store);
    EXPECT_EQ(again.backup_dir, r.backup_dir);
    EXPECT_EQ(slurp(config_), c.after);

    uninstall_recorded(vibe_, store, again);
    if (c.before) {
      EXPECT_EQ(slurp(config_), *c.before);
    } else {
      // Install created this file, so restoring the earlier state means deleting it.
      EXPECT_FALSE(exists_nofollow(config_));
    }
  }
}

TEST_F(MistralVibeTest, StatusFollowsTheFirstVoshProvidersBase) {
  put(config_, USER_FILE);
  auto store = store_in(home_);
  InstallReceipt r = install_recorded(vibe_, store);
  const std::string wired = slurp(config_);

  struct Case {
    const char* what;
    std::optional<std::string> text;  // nullopt: the file is deleted
    ToolStatus expected;
  };
  // Only the api_base of the first "vosh" provider counts. A different string, even an empty one,
  // is Drifted, while a number or a missing provider is Disconnected. Each edit hits the first
  // match in the wired text: the pattern for the active model, for example, matches the
  // active_model line near the top before it reaches the model's name or alias.
  const Case cases[] = {
      {"model entry edited", replace(wired, "provider = \"vosh\"", "provider = \"x\""),
       ToolStatus::Routed},
      {"model entry removed", replace(wired, "\n" + MODEL_ELEMENT, ""), ToolStatus::Routed},
      {"active model changed", replace(wired, "= \"vosh-auto\"\n", "= \"devstral\"\n"),
       ToolStatus::Routed},
      {"base in another string form",
       replace(wired, "\"http://127.0.0.1:7878/v1\"", "'http://127.0.0.1:7878/v1'"),
       ToolStatus::Routed},
      {"a later vosh provider", wired + "\n[[providers]]\nname = \"vosh\"\napi_base = \"x\"\n",
       ToolStatus::Routed},
      {"base changed", replace(wired, "7878", "7879"), ToolStatus::Drifted},
      {"base emptied", replace(wired, "\"http://127.0.0.1:7878/v1\"", "\"\""), ToolStatus::Drifted},
      {"base a number", replace(wired, "\"http://127.0.0.1:7878/v1\"", "7878"),
       ToolStatus::Disconnected},
      {"provider removed", replace(wired, "\n" + PROVIDER_ELEMENT, ""), ToolStatus::Disconnected},
      {"blank file", "\n  \n", ToolStatus::Disconnected},
      {"providers as a table", "[providers]\nname = \"vosh\"\n", ToolStatus::Disconnected},
      {"file deleted", std::nullopt, ToolStatus::Disconnected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing the file first means that a case without text really runs with no file.
    fs::remove(config_);
    if (c.text) put(config_, *c.text);
    EXPECT_EQ(status_of(vibe_, r), c.expected);
  }

  // The header lacks its second closing bracket. Text that is not TOML is an error that carries
  // the path, unlike valid TOML of the wrong shape, which is merely Disconnected.
  put(config_, "[[providers]\n");
  auto bad = vibe_.status(r);
  ASSERT_FALSE(bad);
  ASSERT_NE(bad.error().get<VoshError::ConfigParse>(), nullptr);
  EXPECT_EQ(bad.error().get<VoshError::ConfigParse>()->path, config_);
}

TEST_F(MistralVibeTest, ArrayThatIsNotAnArrayOfTablesFailsWithoutWriting) {
  struct Case {
    std::string text;
    std::string key;
  };
  // All three texts are valid TOML. The inline array is refused as well, because TOML does not
  // allow a [[providers]] element to be added to an array written in brackets.
  const Case cases[] = {
      {"[providers]\nname = \"vosh\"\n", "providers"},
      {"providers = [{ name = \"vosh\" }]\n", "providers"},
      {"models = \"vosh-auto\"\n", "models"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fs::remove_all(home_ / ".vosh");
    put(config_, c.text);
    auto store = store_in(home_);
    auto r = vibe_.install(kConfig, store);
    ASSERT_FALSE(r);
    const auto* e = r.error().get<VoshError::ConfigParse>();
    ASSERT_NE(e, nullptr) << r.error().debug();
    EXPECT_EQ(e->path, config_);
    EXPECT_EQ(e->message, "`" + c.key + "` must be an array of tables ([[" + c.key + "]])");
    EXPECT_EQ(slurp(config_), c.text);
  }
}

TEST_F(MistralVibeTest, DetectByDirectoryFileOrProgram) {
  EXPECT_EQ(vibe_.config_paths(), std::vector<fs::path>{config_});
  EXPECT_EQ(vibe_.status(std::nullopt).value(), ToolStatus::Orphaned);

  // An empty directory is enough for detection; the config file does not have to exist.
  fs::create_directories(home_ / ".vibe");
  auto d = vibe_.detect().value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id.str(), "mistral-vibe");
  EXPECT_EQ(d->name, "Mistral Vibe");
  EXPECT_EQ(d->config_path, config_);
  // With the directory gone, the program on the search path is the only thing left to detect.
  fs::remove_all(home_ / ".vibe");

  put(home_ / "bin" / "vibe", "");
  path_var_.set((home_ / "bin").string());
  EXPECT_EQ(vibe_.status(std::nullopt).value(), ToolStatus::Unconfigured);
}

}  // namespace
