#include "aider.hpp"

#include <gtest/gtest.h>

#include "connector_support.hpp"
#include "formats/yaml_writer.hpp"
#include "vosh_connectors/util.hpp"
#include "vosh_core/fs.hpp"
#include "wiring_support.hpp"

namespace fs = std::filesystem;
using namespace vosh_connectors;
using namespace vosh_connectors_test;
using vosh_core::ToolStatus;
using Shell = AiderConnector::Shell;

namespace {

// Held as std::string so that the expected texts below can be joined with `+`.
const std::string START(MANAGED_BLOCK_START);
const std::string END(MANAGED_BLOCK_END);

// Carriage returns and uneven spacing are here on purpose: a first install must keep these bytes
// as they are, and uninstall must bring them back.
const std::string USER_YAML =
    "# my aider settings\r\n"
    "model: gpt-4o\r\n"
    "auto-commits:   false\r\n"
    "read:\r\n"
    "  - CONVENTIONS.md\r\n";

class AiderTest : public TempHome {
 protected:
  // SHELL starts unset, so the shell of whoever runs the tests cannot decide which start-up file
  // is written.
  EnvVar shell_{"SHELL", std::nullopt};
  AiderConnector aider_;
  fs::path yaml_() const { return home_ / ".aider.conf.yml"; }
};

TEST(AiderText, QuotingOfShellValues) {
  struct Case {
    const char* value;
    const char* posix;
    const char* fish;
  };
  // POSIX single quotes have no escape inside them, so a quote closes the string, adds `\'` and
  // opens it again: it's becomes 'it'\''s'. Fish does read `\'` and `\\` inside single quotes, so
  // there both characters are escaped in place.
  const Case cases[] = {
      {"vk-abc", "'vk-abc'", "'vk-abc'"},
      {"it's", "'it'\\''s'", "'it\\'s'"},
      {"back\\slash", "'back\\slash'", "'back\\\\slash'"},
      {"", "''", "''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AiderConnector::posix_single_quote(c.value), c.posix) << c.value;
    EXPECT_EQ(AiderConnector::fish_single_quote(c.value), c.fish) << c.value;
  }
  // Fish sets variables with `set -gx`, the other kinds use `export`. A block ends at the end
  // marker without a line feed, which whoever writes the file has to add.
  EXPECT_EQ(
      AiderConnector::rc_block(Shell::Fish, kBase, "k"),
      START + "\nset -gx OPENAI_API_BASE '" + kBase + "'\nset -gx OPENAI_API_KEY 'k'\n" + END);
  EXPECT_EQ(AiderConnector::rc_block(Shell::Other, kBase, "k"),
            START + "\nexport OPENAI_API_BASE='" + kBase + "'\nexport OPENAI_API_KEY='k'\n" + END);
}

// Well-formed keys are written as they are; any other key is quoted so the
// file still reads, and reads back as that key.
TEST(AiderText, YamlBlockKeepsTheFileValidForAnyKey) {
  EXPECT_EQ(AiderConnector::yaml_block(kBase, "vk-Ab1_x-9"),
            START + "\nopenai-api-base: " + kBase + "\nopenai-api-key: vk-Ab1_x-9\n" + END);
  // With an empty key nothing follows the colon and space. YAML reads that as null and not as an
  // empty string, so this case is compared as text and left out of the round trip below.
  EXPECT_EQ(AiderConnector::yaml_block(kBase, ""),
            START + "\nopenai-api-base: " + kBase + "\nopenai-api-key: \n" + END);
  // Several of these would change meaning if written plain: `vk-a #b` would read back as `vk-a`,
  // `#vk` as null and `123` as a number.
  for (const char* key :
       {"vk-\"quoted\"", "vk-back\\slash", "vk-a: b", "vk-a #b", "#vk", "123", "vk-line\nbreak"}) {
    std::string block = AiderConnector::yaml_block(kBase, key);
    auto v = yaml::parse(block + "\n");
    ASSERT_TRUE(v) << key << ": " << v.error().display();
    ASSERT_NE(v->find("openai-api-key"), nullptr) << key;
    EXPECT_EQ(v->find("openai-api-key")->as_string(), std::optional<std::string_view>(key)) << key;
    EXPECT_EQ(v->find("openai-api-base")->as_string(), kBase) << key;
  }
}

TEST(AiderText, ShellKindFromTheEnvironment) {
  struct Case {
    std::optional<std::string> shell;
    Shell kind;
    const char* rc;
  };
  // A bare `zsh` is expected to be Other although `/bin/zsh` is Zsh. Other also covers an unknown
  // shell and an unset variable, and its start-up file is .profile.
  const Case cases[] = {
      {"/bin/zsh", Shell::Zsh, ".zshrc"},
      {"/usr/bin/bash", Shell::Bash, ".bashrc"},
      {"/usr/local/bin/fish", Shell::Fish, ".config/fish/config.fish"},
      {"zsh", Shell::Other, ".profile"},
      {"/bin/dash", Shell::Other, ".profile"},
      {std::nullopt, Shell::Other, ".profile"},
  };
  EnvVar home("HOME", "/home/u");
  for (const auto& c : cases) {
    EnvVar shell("SHELL", c.shell);
    EXPECT_EQ(AiderConnector::detect_shell(), c.kind) << c.shell.value_or("unset");
    EXPECT_EQ(AiderConnector::shell_rc_path(c.kind), fs::path("/home/u") / c.rc);
  }
}

TEST_F(AiderTest, InstallWiresBothFilesAndUninstallRestoresThem) {
  struct Case {
    const char* shell;
    const char* rc;
    std::optional<std::string> yaml_before;
    std::optional<std::string> rc_before;
  };
  // The cases differ in what was there before: text in both files, neither file, and an empty YAML
  // file. The first start-up text has no final line feed, which uninstall must not add.
  const Case cases[] = {
      {"/bin/bash", ".bashrc", USER_YAML, "# ~/.bashrc\nalias ll='ls -l'\nexport EDITOR=vim"},
      {"/bin/zsh", ".zshrc", std::nullopt, std::nullopt},
      {"/usr/bin/fish", ".config/fish/config.fish", "", "set -gx EDITOR vim\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    shell_.set(c.shell);
    fs::path rc = home_ / c.rc;
    if (c.yaml_before) put(yaml_(), *c.yaml_before);
    if (c.rc_before) put(rc, *c.rc_before);
    auto store = store_in(home_);

    auto r = install_recorded(aider_, store);
    std::string yblock = AiderConnector::yaml_block(kBase, kConfig.api_key);
    // A missing or empty YAML file ends up as the block alone. After user text, one empty line
    // stands between that text and the block.
    std::string expected_yaml = yblock + "\n";
    if (c.yaml_before == USER_YAML) expected_yaml = USER_YAML + "\n" + yblock + "\n";
    EXPECT_EQ(slurp(yaml_()), expected_yaml);
    EXPECT_TRUE(valid_yaml(slurp(yaml_())));
    std::string rc_text = slurp(rc);
    EXPECT_EQ(rc_text, upsert_block(c.rc_before.value_or(""),
                                    AiderConnector::rc_block(AiderConnector::detect_shell(), kBase,
                                                             kConfig.api_key)));
    // Fish syntax is not bash, so it is not checked. Just a definite false fails here; an empty
    // optional passes.
    if (AiderConnector::detect_shell() != Shell::Fish) {
      EXPECT_NE(bash_syntax_ok(rc), std::optional<bool>(false));
    }
    EXPECT_EQ(r.config_path, yaml_());
    EXPECT_EQ(r.proxy_base, kBase);
    // The hash is taken over the block's lines with the key replaced by a fixed word, so it does
    // not depend on the key.
    EXPECT_EQ(r.managed_hash,
              vosh_core::sha256_hex("openai-api-base: " + kBase + "\nopenai-api-key: <redacted>"));
    EXPECT_EQ(status_of(aider_, r), ToolStatus::Routed);

    // A second install replaces both blocks in place; the lines around them
    // now end in "\n" only.
    install_recorded(aider_, store);
    std::erase(expected_yaml, '\r');
    EXPECT_EQ(slurp(yaml_()), expected_yaml);
    // This text never had carriage returns, so the second install must leave it byte for byte the
    // same.
    EXPECT_EQ(slurp(rc), rc_text);

    // The receipt is that of the first install, and the files must return to their bytes from
    // before it, carriage returns included.
    uninstall_recorded(aider_, store, r);
    for (const auto& [path, before] :
         {std::pair{yaml_(), c.yaml_before}, std::pair{rc, c.rc_before}}) {
      if (before) {
        EXPECT_EQ(slurp(path), *before) << path;
      } else {
        EXPECT_FALSE(exists_nofollow(path)) << path;
      }
    }
    // The cases share one home directory, so snapshots and files left by one would change what the
    // next starts from.
    fs::remove_all(home_ / ".vosh");
    fs::remove(yaml_());
    fs::remove(rc);
  }
}

TEST_F(AiderTest, StatusReadsTheBaseInTheYamlBlock) {
  shell_.set("/bin/bash");
  put(yaml_(), "model: gpt-4o\n");
  auto store = store_in(home_);
  auto r = install_recorded(aider_, store);
  const std::string installed = slurp(yaml_());
  const std::string base_line = "openai-api-base: " + kBase;
  const std::string key_line = "openai-api-key: vk-secret_1";

  // `from` must occur in the installed text: otherwise find gives npos and replace throws
  // std::out_of_range. Just the first occurrence is changed.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = installed;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    const char* what;
    std::optional<std::string> yaml;  // nullopt: file deleted
    ToolStatus expected;
  };
  // Spaces around the base are ignored, but quotes are not taken off: a quoted base is Drifted
  // although YAML would read the same value.
  const Case cases[] = {
      {"as installed", installed, ToolStatus::Routed},
      {"key edited", replaced(key_line, "openai-api-key: vk-other"), ToolStatus::Routed},
      {"spacing around the base", replaced(base_line, "  openai-api-base:    " + kBase + "  "),
       ToolStatus::Routed},
      {"base edited", replaced(kBase, "http://127.0.0.1:9999/v1"), ToolStatus::Drifted},
      {"base quoted", replaced(kBase, "\"" + kBase + "\""), ToolStatus::Drifted},
      {"block deleted", "model: gpt-4o\n", ToolStatus::Disconnected},
      {"file deleted", std::nullopt, ToolStatus::Disconnected},
  };
  for (const auto& c : cases) {
    if (c.yaml) {
      put(yaml_(), *c.yaml);
    } else {
      fs::remove(yaml_());
    }
    EXPECT_EQ(status_of(aider_, r), c.expected) << c.what;
  }

  // Only the YAML block counts: the shell block may change freely.
  put(yaml_(), installed);
  put(home_ / ".bashrc", "unrelated\n");
  EXPECT_EQ(status_of(aider_, r), ToolStatus::Routed);
}

TEST_F(AiderTest, DetectFindsTheFileOrTheProgram) {
  shell_.set("/bin/zsh");
  EXPECT_FALSE(aider_.detect().value());
  // Without a receipt, the answer depends on detection: Orphaned when nothing is found,
  // Unconfigured once the program or the file is.
  EXPECT_EQ(status_of(aider_, std::nullopt), ToolStatus::Orphaned);

  fs::path bin = home_ / "bin";
  put(bin / "aider", "");
  path_var_.set(bin.string());
  auto d = aider_.detect().value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->config_path, yaml_());
  EXPECT_EQ(d->extra_paths, std::vector<fs::path>{home_ / ".zshrc"});
  EXPECT_EQ(status_of(aider_, std::nullopt), ToolStatus::Unconfigured);

  // The program is no longer on PATH, so the YAML file, even an empty one, must be enough by
  // itself.
  path_var_.set(std::nullopt);
  put(yaml_(), "");
  EXPECT_TRUE(aider_.detect().value());
  EXPECT_EQ(aider_.config_paths(), (std::vector<fs::path>{yaml_(), home_ / ".zshrc"}));
}

// The start-up file is found from the shell at uninstall time; a shell
// changed since install has no snapshot, after the YAML file is restored.
TEST_F(AiderTest, UninstallAfterAShellChangeTouchesOnlyTheFilesItWrote) {
  shell_.set("/bin/bash");
  put(yaml_(), "model: a\n");
  put(home_ / ".bashrc", "# mine\n");
  put(home_ / ".zshrc", "# zsh, edited since\n");
  auto store = store_in(home_);
  auto r = install_recorded(aider_, store);
  shell_.set("/bin/zsh");
  auto u = aider_.uninstall(r, store);
  ASSERT_TRUE(u) << u.error().display();
  EXPECT_EQ(slurp(yaml_()), "model: a\n");
  EXPECT_EQ(slurp(home_ / ".zshrc"), "# zsh, edited since\n");
  // The jobs' own step puts back the rest of what the connects wrote.
  auto rest = store.restore_written(aider_.id(), r.config_path);
  ASSERT_TRUE(rest) << rest.error().display();
  EXPECT_EQ(slurp(home_ / ".bashrc"), "# mine\n");
  EXPECT_EQ(slurp(home_ / ".zshrc"), "# zsh, edited since\n");
}

TEST_F(AiderTest, WithoutTheYamlBlockTheRecordedShellFileDecidesTheStatus) {
  for (const char* shell : {"/bin/bash", "/usr/bin/fish"}) {
    SCOPED_TRACE(shell);
    shell_.set(shell);
    put(yaml_(), "model: gpt-4o\n");
    auto store = store_in(home_);
    auto r = install_recorded(aider_, store);
    const fs::path rc = *AiderConnector::shell_rc_path(AiderConnector::detect_shell());
    const std::string wired = slurp(rc);
    const std::vector<fs::path> written = {yaml_(), rc};
    // The YAML is back to the user's; the shell still exports the base.
    put(yaml_(), "model: gpt-4o\n");
    shell_.set("/bin/zsh");
    auto edited = wired;
    edited.replace(edited.find(kBase), kBase.size(), "http://127.0.0.1:9999/v1");
    struct Case {
      const char* what;
      std::string rc_text;
      ToolStatus expected;
    };
    const Case cases[] = {
        {"shell block as written", wired, ToolStatus::Routed},
        {"base edited in the shell block", edited, ToolStatus::Drifted},
        {"shell block removed", "# mine\n", ToolStatus::Disconnected},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      put(rc, c.rc_text);
      auto s = aider_.status_of_written(r, written);
      ASSERT_TRUE(s) << s.error().display();
      EXPECT_EQ(*s, c.expected);
    }
    // Nothing recorded: only the YAML is read.
    put(rc, wired);
    EXPECT_EQ(status_of(aider_, r), ToolStatus::Disconnected);
    fs::remove_all(home_ / ".vosh");
    fs::remove(yaml_());
    fs::remove(rc);
  }
}

}  // namespace
