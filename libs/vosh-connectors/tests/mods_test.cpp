/*
 * Runs the mods connector on real files under a temporary home and compares the results byte for
 * byte. A test puts a config file in place, installs through helpers that also record the receipt
 * in the manifest, then edits the file, asks for status or uninstalls. The receipt from an install
 * is what later status and uninstall calls work from, so install has to come first. The expected
 * texts share one entry constant, which has to agree with the proxy settings in the wiring
 * helpers.
 */
#include "mods.hpp"

#include <gtest/gtest.h>

#include "connector_support.hpp"
#include "vosh_core/fs.hpp"
#include "wiring_support.hpp"

namespace fs = std::filesystem;
using namespace vosh_connectors;
using namespace vosh_connectors_test;
using vosh_core::ToolStatus;

namespace {

// Indented by two spaces so that it can be spliced directly below an `apis:` line. Its address and
// key repeat kBase and kConfig, so a change there has to be made here too.
const std::string ENTRY =
    "  vosh:\n"
    "    base-url: http://127.0.0.1:7878/v1\n"
    "    api-key: vk-secret_1\n"
    "    models:\n"
    "      vosh-auto:\n"
    "        aliases:\n"
    "          - vosh\n"
    "        max-input-chars: 800000\n";

// Mixes what a rewrite could damage: comments, a flow mapping, single quotes, a quoted key, and
// the pair `1.0` and `"1.0"`, which differ in type alone. The old `vosh` entry has an `extra`
// member to show that the entry is replaced whole, not merged.
const std::string USER_FILE =
    "# mods settings\n"
    "default-model: gpt-4o   # my default\n"
    "max-input-chars: 12250\n"
    "format-text:\n"
    "  markdown: 'Format the response as markdown.'\n"
    "apis:\n"
    "  openai:\n"
    "    base-url: https://api.openai.com/v1\n"
    "    api-key-env: OPENAI_API_KEY\n"
    "    models: {gpt-4o: {aliases: [\"4o\"], max-input-chars: 392000}}\n"
    "  ollama:\n"
    "    base-url: http://localhost:11434/api\n"
    "    models:\n"
    "      \"llama3\":\n"
    "        max-input-chars: 650000\n"
    "  vosh:\n"
    "    base-url: http://old\n"
    "    extra: gone after install\n"
    "temp: 1.0\n"
    "topp: \"1.0\"\n";

// Comments are gone, the flow mapping is in block form and single quotes became double quotes, but
// the order and the type of the values are kept: `temp` stays a number and `topp` a string.
const std::string USER_FILE_AFTER =
    "default-model: gpt-4o\n"
    "max-input-chars: 12250\n"
    "format-text:\n"
    "  markdown: \"Format the response as markdown.\"\n"
    "apis:\n"
    "  openai:\n"
    "    base-url: https://api.openai.com/v1\n"
    "    api-key-env: OPENAI_API_KEY\n"
    "    models:\n"
    "      gpt-4o:\n"
    "        aliases:\n"
    "          - \"4o\"\n"
    "        max-input-chars: 392000\n"
    "  ollama:\n"
    "    base-url: http://localhost:11434/api\n"
    "    models:\n"
    "      \"llama3\":\n"
    "        max-input-chars: 650000\n" +
    ENTRY +
    "temp: 1.0\n"
    "topp: \"1.0\"\n";

class ModsTest : public TempHome {
 protected:
  ModsConnector mods_;
  fs::path file_() const { return home_ / ".config" / "mods" / "mods.yml"; }
};

TEST_F(ModsTest, ConfigPathFollowsXdgConfigHome) {
  EXPECT_EQ(ModsConnector::config_path(), file_());
  // An empty variable counts as unset; otherwise the path would become relative or start at the
  // root.
  xdg_var_.set("");
  EXPECT_EQ(ModsConnector::config_path(), file_());
  xdg_var_.set("/xdg");
  EXPECT_EQ(ModsConnector::config_path(), fs::path("/xdg/mods/mods.yml"));
}

TEST_F(ModsTest, InstallSetsTheEntryAndKeepsEverythingElse) {
  struct Case {
    const char* what;
    // No value means that no file is created, which differs from an empty string: uninstall has to
    // delete the file in the first case and bring back an empty one in the second.
    std::optional<std::string> before;
    std::string after;
  };
  // An `apis` value that is not a plain mapping is replaced where it stands, so `b: 2` still
  // follows it. The tagged mapping loses its tag and its `x` member as well.
  const Case cases[] = {
      {"missing", std::nullopt, "apis:\n" + ENTRY},
      {"empty", "", "apis:\n" + ENTRY},
      {"white space", " \n\t\n", "apis:\n" + ENTRY},
      {"null", "~\n", "apis:\n" + ENTRY},
      {"realistic", USER_FILE, USER_FILE_AFTER},
      {"apis not a mapping", "a: 1\napis: none\nb: 2\n", "a: 1\napis:\n" + ENTRY + "b: 2\n"},
      {"apis tagged", "apis: !custom {x: 1}\n", "apis:\n" + ENTRY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before) put(file_(), *c.before);
    auto store = store_in(home_);
    auto r = install_recorded(mods_, store);
    EXPECT_EQ(slurp(file_()), c.after);
    EXPECT_TRUE(valid_yaml(slurp(file_())));
    // The hash covers the entry name, the base URL and the model name, but not the API key. That
    // agrees with the status test, where an edited key still counts as routed.
    EXPECT_EQ(r.managed_hash, vosh_core::sha256_hex("vosh|" + kBase + "|vosh-auto"));
    EXPECT_EQ(r.proxy_base, kBase);
    EXPECT_EQ(status_of(mods_, r), ToolStatus::Routed);

    // A second install must change nothing, and it must not take its own output as the new
    // snapshot: the uninstall below still has to return the bytes from before the first install.
    install_recorded(mods_, store);
    EXPECT_EQ(slurp(file_()), c.after);

    uninstall_recorded(mods_, store, r);
    if (c.before) {
      EXPECT_EQ(slurp(file_()), *c.before);
    } else {
      EXPECT_FALSE(exists_nofollow(file_()));
    }
    // Removes the manifest and backups along with the config, so that the next case does not
    // restore from this one's snapshot.
    fs::remove_all(home_ / ".vosh");
    fs::remove_all(home_ / ".config");
  }
}

TEST_F(ModsTest, EmptyKeyIsWrittenAsAnEmptyString) {
  auto store = store_in(home_);
  install_recorded(mods_, store, vosh_core::ProxyConfig{"https://up.test", "", 7878});
  auto v = yaml::parse(slurp(file_()));
  ASSERT_TRUE(v);
  // The key has to be written as `""`. A bare `api-key:` would read back as null, and as_string
  // would then hold no value.
  EXPECT_EQ(v->find("apis")->find("vosh")->find("api-key")->as_string(), "");
}

TEST_F(ModsTest, UnreadableFilesFailAndStayUnchanged) {
  struct Case {
    const char* before;
    const char* message;
  };
  // Messages ending in a colon and a space are prefixes, so the parser's own wording is left open.
  // In the last case `my-number-text: ` takes 16 characters, which puts the tag at column 17.
  const Case cases[] = {
      {"- a\n- b\n", "mods config root is not a YAML mapping"},
      {"just text\n", "mods config root is not a YAML mapping"},
      {"apis: [1\n", "mods config YAML parse failed: "},
      {"a: 1\na: 2\n", "mods config YAML parse failed: duplicate key `a`"},
      {"a: 1\n---\nb: 2\n", "mods config YAML parse failed: "},
      // Read as untagged, these strings would be written back as a number,
      // a null and a boolean.
      {"my-number-text: !<?> \"123\"\nmy-null-text: !<?> 'null'\nmy-bool-text: !<?> \"true\"\n",
       "mods config YAML parse failed: a tag that cannot be written back at line 1, column 17"},
  };
  for (const auto& c : cases) {
    put(file_(), c.before);
    auto store = store_in(home_);
    // Called directly because install_recorded expects success.
    auto r = mods_.install(kConfig, store);
    ASSERT_FALSE(r) << c.before;
    EXPECT_EQ(r.error().kind(), vosh_core::VoshError::Kind::Other);
    EXPECT_TRUE(r.error().display().starts_with(c.message)) << r.error().display();
    EXPECT_EQ(slurp(file_()), c.before);
  }
}

TEST_F(ModsTest, StatusFollowsTheEntry) {
  put(file_(), USER_FILE);
  auto store = store_in(home_);
  auto r = install_recorded(mods_, store);
  const std::string installed = slurp(file_());
  // Changes the first occurrence in the installed text. `from` must occur there: a failed find
  // gives npos, and replace then throws out_of_range.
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
  // With the entry and its model key present, a base that differs, is absent or is not a string
  // means drifted. Without the entry or the model key the tool is disconnected. Quoting, a tag on
  // the entry and the API key do not matter.
  const Case cases[] = {
      {"as installed", installed, ToolStatus::Routed},
      {"key edited", replaced("api-key: vk-secret_1", "api-key: other"), ToolStatus::Routed},
      {"base quoted", replaced("base-url: " + kBase, "base-url: \"" + kBase + "\""),
       ToolStatus::Routed},
      {"tagged entry", replaced("  vosh:\n", "  vosh: !t\n"), ToolStatus::Routed},
      {"base edited", replaced(kBase, "http://127.0.0.1:1/v1"), ToolStatus::Drifted},
      {"base deleted", replaced("    base-url: " + kBase + "\n", ""), ToolStatus::Drifted},
      {"base a number", replaced("base-url: " + kBase, "base-url: 5"), ToolStatus::Drifted},
      {"model key renamed", replaced("      vosh-auto:", "      other:"), ToolStatus::Disconnected},
      {"entry deleted", USER_FILE_AFTER.substr(0, USER_FILE_AFTER.find(ENTRY)) + "temp: 1\n",
       ToolStatus::Disconnected},
      {"apis deleted", "temp: 1\n", ToolStatus::Disconnected},
      {"file deleted", std::nullopt, ToolStatus::Disconnected},
  };
  for (const auto& c : cases) {
    if (c.text) {
      put(file_(), *c.text);
    } else {
      fs::remove(file_());
    }
    EXPECT_EQ(status_of(mods_, r), c.expected) << c.what;
  }
  put(file_(), "apis: [\n");
  // A file that cannot be parsed is an error, not a disconnected status, so status_of, which
  // expects a value, is not used.
  auto broken = mods_.status(r);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().display().starts_with("mods config YAML parse failed: "));
}

TEST_F(ModsTest, DetectFindsTheFileOrTheProgram) {
  fs::create_directories(file_().parent_path());
  EXPECT_FALSE(mods_.detect().value());  // the directory alone does not count
  put(home_ / "bin" / "mods", "");
  path_var_.set((home_ / "bin").string());
  auto d = mods_.detect().value();
  ASSERT_TRUE(d);
  // No config file exists at this point, so the program on PATH led to the detection; the path
  // reported is where the file would be.
  EXPECT_EQ(d->config_path, file_());
  EXPECT_TRUE(d->extra_paths.empty());
}

}  // namespace
