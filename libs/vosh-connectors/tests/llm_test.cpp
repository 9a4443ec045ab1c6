/*
 * Exercises the connector for the `llm` tool, which edits two files: a YAML list of models and
 * keys.json. Install removes earlier vosh-auto entries from the list, appends one at the end and
 * sets the `vosh` key among the others. The list is reprinted rather than patched, so comments and
 * layout change, and uninstall has to bring back the original text. Status looks at the first
 * vosh-auto entry and does not need the key file.
 */
#include "llm.hpp"

#include <gtest/gtest.h>

#include "connector_support.hpp"
#include "vosh_core/fs.hpp"
#include "wiring_support.hpp"

namespace fs = std::filesystem;
using namespace vosh_connectors;
using namespace vosh_connectors_test;
using vosh_core::ToolStatus;

namespace {

const std::string ENTRY =
    "- model_id: vosh-auto\n"
    "  model_name: vosh-auto\n"
    "  api_base: http://127.0.0.1:7878/v1\n"
    "  api_key_name: vosh\n"
    "  can_stream: true\n";

// Holds two stale vosh-auto entries, one of them last, plus an entry with a numeric id and one
// that is not a map, which install has to pass over without failing.
const std::string USER_MODELS =
    "# extra models\n"
    "- model_id: groq-llama\n"
    "  model_name: llama3-70b-8192\n"
    "  api_base: \"https://api.groq.com/openai/v1\"\n"
    "  api_key_name: groq\n"
    "- model_id: vosh-auto\n"
    "  api_base: http://old\n"
    "- {model_id: 42, model_name: numbered}\n"
    "- just-a-string\n"
    "- model_id: vosh-auto\n";

// Both stale entries give way to a single new one. The comment is gone and the flow-style map
// comes out in block style, while the quotes around the URL remain.
const std::string USER_MODELS_AFTER =
    "- model_id: groq-llama\n"
    "  model_name: llama3-70b-8192\n"
    "  api_base: \"https://api.groq.com/openai/v1\"\n"
    "  api_key_name: groq\n"
    "- model_id: 42\n"
    "  model_name: numbered\n"
    "- just-a-string\n" +
    ENTRY;

class LlmTest : public TempHome {
 protected:
  EnvVar user_path_{"LLM_USER_PATH", std::nullopt};
  LlmConnector llm_;
  // Built from home_ without asking the connector, so the expected paths do not depend on the code
  // under test.
  fs::path dir_() const { return home_ / ".config" / "io.datasette.llm"; }
  fs::path models_() const { return dir_() / "extra-openai-models.yaml"; }
  fs::path keys_() const { return dir_() / "keys.json"; }
};

TEST_F(LlmTest, ConfigDirFromTheEnvironment) {
  struct Case {
    std::optional<std::string> user_path;
    std::optional<std::string> xdg;
    std::string expected;  // relative to HOME unless absolute
  };
  // LLM_USER_PATH wins over the XDG variable and is used as it is, with no folder name added. A
  // relative XDG path is ignored, as the XDG specification demands.
  const Case cases[] = {
      {std::nullopt, std::nullopt, ".config/io.datasette.llm"},
      {"/data/llm", "/xdg", "/data/llm"},
      // Empty counts as unset: the key file must not land in the working
      // directory.
      {"", std::nullopt, ".config/io.datasette.llm"},
      {std::nullopt, "relative/xdg", ".config/io.datasette.llm"},
      {std::nullopt, "/xdg", "/xdg/io.datasette.llm"},
  };
  for (const auto& c : cases) {
    user_path_.set(c.user_path);
    xdg_var_.set(c.xdg);
    fs::path expected = c.expected.starts_with("/") ? fs::path(c.expected) : home_ / c.expected;
    EXPECT_EQ(LlmConnector::config_dir(), expected)
        << c.user_path.value_or("-") << " " << c.xdg.value_or("-");
  }
  // The XDG variable still holds /xdg from the last case, so this checks precedence as well.
  user_path_.set("/data/llm");
  EXPECT_EQ(llm_.config_paths(),
            (std::vector<fs::path>{"/data/llm/extra-openai-models.yaml", "/data/llm/keys.json"}));
}

TEST_F(LlmTest, InstallKeepsOneEntryAtTheEndAndTheOtherKeys) {
  struct Case {
    const char* what;
    std::optional<std::string> models_before;
    std::optional<std::string> keys_before;
    std::string models_after;
    std::string keys_after;
  };
  // A missing file, an empty one, blank text and the YAML null `~` count as having no entries. In
  // the last row `openai` is kept, the old `vosh` value is replaced and the keys come out sorted:
  // groq, openai, vosh.
  const Case cases[] = {
      {"fresh", std::nullopt, std::nullopt, ENTRY, "{\n  \"vosh\": \"vk-secret_1\"\n}\n"},
      {"empty and null", "", "  \n", ENTRY, "{\n  \"vosh\": \"vk-secret_1\"\n}\n"},
      {"null list", "~\n", "{}", ENTRY, "{\n  \"vosh\": \"vk-secret_1\"\n}\n"},
      {"realistic", USER_MODELS, "{\"openai\": \"sk-1\", \"vosh\": \"old\", \"groq\": \"g\"}",
       USER_MODELS_AFTER,
       "{\n  \"groq\": \"g\",\n  \"openai\": \"sk-1\",\n  \"vosh\": \"vk-secret_1\"\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.models_before) put(models_(), *c.models_before);
    if (c.keys_before) put(keys_(), *c.keys_before);
    auto store = store_in(home_);
    auto r = install_recorded(llm_, store);
    EXPECT_EQ(slurp(models_()), c.models_after);
    EXPECT_TRUE(valid_yaml(slurp(models_())));
    EXPECT_EQ(slurp(keys_()), c.keys_after);
    EXPECT_EQ(r.config_path, models_());
    // The secret itself is not hashed, only the name it is stored under, so a new key does not
    // change the hash.
    EXPECT_EQ(r.managed_hash, vosh_core::sha256_hex("vosh-auto|" + kBase + "|vosh"));
    EXPECT_EQ(status_of(llm_, r), ToolStatus::Routed);

    // The entry from the first run is replaced, not joined by a second one.
    install_recorded(llm_, store);
    EXPECT_EQ(slurp(models_()), c.models_after);

    uninstall_recorded(llm_, store, r);
    // Originals must return byte for byte, even a list that was just `~` or a key file of blanks.
    // A file that install created must be gone.
    for (const auto& [path, before] :
         {std::pair{models_(), c.models_before}, std::pair{keys_(), c.keys_before}}) {
      if (before) {
        EXPECT_EQ(slurp(path), *before) << path;
      } else {
        EXPECT_FALSE(exists_nofollow(path)) << path;
      }
    }
    fs::remove_all(home_ / ".vosh");
    fs::remove_all(home_ / ".config");
  }
}

TEST_F(LlmTest, UnusableFilesFail) {
  struct Case {
    const char* models;
    const char* keys;
    const char* message;
  };
  // The first three rows break the list, the last two break keys.json beside a usable list. A
  // sequence with a custom tag is refused just like a map. Messages that end in a colon and a
  // space are prefixes, since the parse details follow them.
  const Case cases[] = {
      {"a: 1\n", "{}", "llm extra-openai-models.yaml is not a YAML list"},
      {"!tagged [1]\n", "{}", "llm extra-openai-models.yaml is not a YAML list"},
      {"- [1\n", "{}", "llm extra-openai-models.yaml parse failed: "},
      {"- a\n", "[1]", "llm keys.json root is not an object"},
      {"- a\n", "{", "llm keys.json parse failed: "},
  };
  for (const auto& c : cases) {
    put(models_(), c.models);
    put(keys_(), c.keys);
    auto store = store_in(home_);
    auto r = llm_.install(kConfig, store);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), vosh_core::VoshError::Kind::Other);
    EXPECT_TRUE(r.error().display().starts_with(c.message)) << r.error().display();
    // A first install that fails puts back what it wrote.
    EXPECT_EQ(slurp(models_()), c.models);
    EXPECT_EQ(slurp(keys_()), c.keys);
    fs::remove_all(home_ / ".vosh");
  }
}

TEST_F(LlmTest, StatusFollowsTheFirstVoshEntry) {
  put(models_(), "- model_id: other\n");
  auto store = store_in(home_);
  auto r = install_recorded(llm_, store);
  const std::string installed = slurp(models_());
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = installed;
    // If `from` is missing, find returns npos and std::string::replace throws, so a case cannot
    // run on unedited text by mistake.
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    const char* what;
    std::optional<std::string> text;
    ToolStatus expected;
  };
  // Fields outside the hash may be edited freely. Without api_base the entry still exists and
  // counts as drifted; the tool is disconnected once no vosh-auto entry is left.
  const Case cases[] = {
      {"as installed", installed, ToolStatus::Routed},
      {"other fields edited", replaced("can_stream: true", "can_stream: false"),
       ToolStatus::Routed},
      {"base edited", replaced(kBase, "http://127.0.0.1:1/v1"), ToolStatus::Drifted},
      {"base deleted", replaced("  api_base: " + kBase + "\n", ""), ToolStatus::Drifted},
      {"a later vosh entry is not read", installed + ENTRY + "  extra: x\n", ToolStatus::Routed},
      {"entry deleted", "- model_id: other\n", ToolStatus::Disconnected},
      {"file deleted", std::nullopt, ToolStatus::Disconnected},
  };
  for (const auto& c : cases) {
    if (c.text) {
      put(models_(), *c.text);
    } else {
      fs::remove(models_());
    }
    EXPECT_EQ(status_of(llm_, r), c.expected) << c.what;
  }
  put(models_(), installed);
  fs::remove(keys_());
  EXPECT_EQ(status_of(llm_, r), ToolStatus::Routed);
  // A list that cannot be parsed gives an error, not Disconnected.
  put(models_(), "- [\n");
  auto broken = llm_.status(r);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().display().starts_with("llm extra-openai-models.yaml parse failed: "));
}

TEST_F(LlmTest, DetectFindsTheDirectoryTheFileOrTheProgram) {
  EXPECT_FALSE(llm_.detect().value());
  fs::create_directories(dir_());
  auto d = llm_.detect().value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->config_path, models_());
  EXPECT_EQ(d->extra_paths, std::vector<fs::path>{keys_()});
  // With the directory gone, the program on PATH has to be enough by itself.
  fs::remove_all(dir_());
  put(home_ / "bin" / "llm", "");
  path_var_.set((home_ / "bin").string());
  EXPECT_TRUE(llm_.detect().value());
}

}  // namespace
