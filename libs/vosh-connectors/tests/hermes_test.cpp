/*
 * Tests a connector that adds one marked block to the end of a YAML file and leaves the user's own
 * text alone. The text tests check the block and the escaping of the key inside it. The fixture
 * tests follow the file through install, a repeated install, status and uninstall, where status
 * looks for the block by its markers and compares the base URL within. The location comes from
 * HERMES_HOME or, when that is unset or empty, from .hermes below the home directory.
 */
#include "hermes.hpp"

#include <gtest/gtest.h>

#include "connector_support.hpp"
#include "vosh_connectors/util.hpp"
#include "vosh_core/fs.hpp"
#include "wiring_support.hpp"

namespace fs = std::filesystem;
using namespace vosh_connectors;
using namespace vosh_connectors_test;
using vosh_core::ToolStatus;

namespace {

const std::string START(MANAGED_BLOCK_START);
const std::string END(MANAGED_BLOCK_END);
// Ends at the end marker without a newline; the tests that compare whole files add it themselves.
const std::string BLOCK =
    START +
    "\nmodel:\n  provider: \"custom\"\n  base_url: \"http://127.0.0.1:7878/v1\"\n"
    "  api_key: \"vk-secret_1\"\n" +
    END;

const std::string USER_FILE =
    "# Hermes agent\n"
    "terminal:\n"
    "  backend: local   # or docker\n"
    "toolsets: [web, terminal]\n";

class HermesTest : public TempHome {
 protected:
  EnvVar hermes_home_{"HERMES_HOME", std::nullopt};
  HermesConnector hermes_;
  fs::path config_() const { return home_ / ".hermes" / "config.yaml"; }
};

TEST(HermesText, BlockAndCanonicalText) {
  EXPECT_EQ(HermesConnector::block(kBase, "vk-secret_1"), BLOCK);
  EXPECT_EQ(HermesConnector::canonical(kBase), "model.base_url=" + kBase);
}

// A key holding quotes or backslashes is escaped and reads back unchanged.
TEST(HermesText, KeyIsEscapedForYaml) {
  // Each key has characters that carry meaning in YAML: quotes, a backslash, `: ` with ` #`, and a
  // tab. Parsing the block again shows that the value survives, without tying the test to one way
  // of escaping.
  for (const char* key : {"vk-\"q\"", "vk-back\\slash", "vk-a: b #c", "vk-tab\tkey"}) {
    auto v = yaml::parse(HermesConnector::block(kBase, key) + "\n");
    ASSERT_TRUE(v) << key << ": " << v.error().display();
    EXPECT_EQ(v->find("model")->find("api_key")->as_string(), std::optional<std::string_view>(key));
  }
}

TEST_F(HermesTest, ConfigPathFollowsHermesHome) {
  EXPECT_EQ(HermesConnector::config_path(), config_());
  hermes_home_.set("");
  EXPECT_EQ(HermesConnector::config_path(), config_());
  hermes_home_.set("/opt/hermes");
  EXPECT_EQ(HermesConnector::config_path(), fs::path("/opt/hermes/config.yaml"));
  EXPECT_EQ(hermes_.config_paths(), std::vector<fs::path>{"/opt/hermes/config.yaml"});
}

TEST_F(HermesTest, InstallAndUninstall) {
  struct Case {
    const char* what;
    std::optional<std::string> before;
    std::string after;
    // False where the result has two root `model` keys, the user's and ours. Such a file is not
    // checked with valid_yaml, only by its text.
    bool unique_keys = true;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, BLOCK + "\n"},
      {"realistic file", USER_FILE, USER_FILE + "\n" + BLOCK + "\n"},
      // The user's own model key stays; ours follows it (the last one wins
      // for the tool).
      {"own model key", "model: gpt-4o\n", "model: gpt-4o\n\n" + BLOCK + "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before) put(config_(), *c.before);
    auto store = store_in(home_);
    auto r = install_recorded(hermes_, store);
    EXPECT_EQ(slurp(config_()), c.after);
    if (c.unique_keys) {
      EXPECT_TRUE(valid_yaml(slurp(config_())));
    }
    EXPECT_EQ(r.config_path, config_());
    EXPECT_EQ(r.managed_hash, vosh_core::sha256_hex("model.base_url=" + kBase));
    EXPECT_EQ(status_of(hermes_, r), ToolStatus::Routed);

    // A repeated install must recognise its own block and replace it. Appending would leave two
    // blocks and fail the comparison below.
    install_recorded(hermes_, store);
    EXPECT_EQ(slurp(config_()), c.after);

    uninstall_recorded(hermes_, store, r);
    if (c.before) {
      EXPECT_EQ(slurp(config_()), *c.before);
    } else {
      EXPECT_FALSE(exists_nofollow(config_()));
    }
    fs::remove_all(home_ / ".vosh");
    fs::remove_all(home_ / ".hermes");
  }
}

TEST_F(HermesTest, InstallCreatesAMissingHermesHome) {
  // Neither of the two directory levels exists yet, so install has to create both before it can
  // write.
  fs::path dir = home_ / "elsewhere" / "hermes";
  hermes_home_.set(dir.string());
  auto store = store_in(home_);
  auto r = install_recorded(hermes_, store);
  EXPECT_EQ(slurp(dir / "config.yaml"), BLOCK + "\n");
  EXPECT_EQ(r.config_path, dir / "config.yaml");
}

TEST_F(HermesTest, StatusReadsTheBaseUrlLine) {
  put(config_(), USER_FILE);
  auto store = store_in(home_);
  auto r = install_recorded(hermes_, store);
  const std::string installed = slurp(config_());
  // Works on a fresh copy each time, so the cases do not build on one another, and changes the
  // first occurrence only. The text to replace must be present: otherwise find gives npos and
  // replace throws.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = installed;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    const char* what;
    std::optional<std::string> text;
    ToolStatus expected;
  };
  // Only the base URL decides, with or without quotes; provider and key may change freely. Without
  // its end marker the block is no longer recognised, so the status is Disconnected although the
  // URL is still in the file.
  const Case cases[] = {
      {"as installed", installed, ToolStatus::Routed},
      {"quotes removed", replaced("\"" + kBase + "\"", kBase), ToolStatus::Routed},
      {"provider changed", replaced("\"custom\"", "\"openai\""), ToolStatus::Routed},
      {"key changed", replaced("vk-secret_1", "vk-other"), ToolStatus::Routed},
      {"base changed", replaced(kBase, "https://api.openai.com/v1"), ToolStatus::Drifted},
      {"end marker lost", replaced(END, "# end"), ToolStatus::Disconnected},
      {"file deleted", std::nullopt, ToolStatus::Disconnected},
  };
  for (const auto& c : cases) {
    if (c.text) {
      put(config_(), *c.text);
    } else {
      fs::remove(config_());
    }
    EXPECT_EQ(status_of(hermes_, r), c.expected) << c.what;
  }
}

TEST_F(HermesTest, DetectFindsTheFileOrTheProgram) {
  EXPECT_FALSE(hermes_.detect().value());
  put(home_ / "bin" / "hermes", "");
  path_var_.set((home_ / "bin").string());
  auto d = hermes_.detect().value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->config_path, config_());
  EXPECT_TRUE(d->extra_paths.empty());
  // With PATH unset the program can no longer be found, so the empty config file alone has to
  // count.
  path_var_.set(std::nullopt);
  put(config_(), "");
  EXPECT_TRUE(hermes_.detect().value());
}

}  // namespace
