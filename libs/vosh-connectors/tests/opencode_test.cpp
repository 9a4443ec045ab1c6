/*
 * Checks how the OpenCode connector wires a `vosh` provider into opencode.json under a temporary
 * home, and how it reads that file back as a status. The lifecycle test hands expected texts and
 * status cases to the shared rewrite checker, while the others call install and detect themselves.
 * Those cover a user's own `models`, members of the wrong type, and where the config file is
 * looked for. The fixture starts with the directory variable unset, so paths fall under the
 * temporary home until a test sets it.
 */
#include "opencode.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json_settings_support.hpp"

namespace fs = std::filesystem;
using namespace vosh_connectors;
using namespace vosh_connectors_test;
using vosh_core::ToolStatus;

namespace {

class OpencodeTest : public TempHome {
 protected:
  // Spelled out by hand and not asked of the connector, so a wrong default path there fails a test
  // instead of being mirrored by it.
  fs::path config() const { return home_ / ".config" / "opencode" / "opencode.json"; }
  // Starts unset, so a value in the shell that runs the tests cannot steer the connector away from
  // config().
  EnvVar dir_{"OPENCODE_CONFIG_DIR", std::nullopt};
  OpencodeConnector connector_;
};

// `inner` is pasted in unescaped and unchecked, so it must be one complete JSON value: `{}` gives
// {"provider": {"vosh": {}}}. The two closing braces end `provider` and the root.
std::string with_vosh(const std::string& inner) {
  return R"({"provider": {"vosh": )" + inner + "}}";
}

TEST_F(OpencodeTest, Lifecycle) {
  RewriteSpec spec;
  spec.settings = config();
  // Only the base URL is named, which fits the first status case: key, name and models may all
  // change and the tool is still routed.
  spec.canonical = "provider.vosh.options.baseURL=http://127.0.0.1:7878/v1";
  spec.written_new =
      "{\n"
      "  \"provider\": {\n"
      "    \"vosh\": {\n"
      "      \"models\": {\n"
      "        \"vosh-auto\": {\n"
      "          \"name\": \"Vosh Auto\"\n"
      "        },\n"
      "        \"vosh-fast\": {\n"
      "          \"name\": \"Vosh Fast\"\n"
      "        },\n"
      "        \"vosh-reasoning\": {\n"
      "          \"name\": \"Vosh Reasoning\"\n"
      "        },\n"
      "        \"vosh-standard\": {\n"
      "          \"name\": \"Vosh Standard\"\n"
      "        }\n"
      "      },\n"
      "      \"name\": \"Vosh Router\",\n"
      "      \"npm\": \"@ai-sdk/openai-compatible\",\n"
      "      \"options\": {\n"
      "        \"apiKey\": \"fwod-mkeob\",\n"
      "        \"baseURL\": \"http://127.0.0.1:7878/v1\"\n"
      "      }\n"
      "    }\n"
      "  }\n"
      "}\n";
  // Another provider, and an earlier "vosh" with the user's own models and options.
  spec.existing = R"({
 "$schema": "https://opencode.ai/config.json",
 "theme": "opencode",
 "model": "anthropic/claude-sonnet-4",
 "provider": {
  "ollama": {
   "npm": "@ai-sdk/openai-compatible",
   "options": {
    "baseURL": "http://localhost:11434/v1"
   }
  },
  "vosh": {
   "name": "Old",
   "models": {
    "vosh-auto": {
     "name": "Mine"
    }
   },
   "options": {
    "timeout": 600000,
    "apiKey": "old",
    "headers": {
     "X-Team": "core"
    }
   }
  }
 }
})";
  // `timeout` and `headers` survive beside the two options that install sets. The user's `models`
  // stays whole: `vosh-auto` keeps the name "Mine", and the three other models of a fresh install
  // are not added. Keys come out sorted, which moves `theme` to the end.
  spec.written_over =
      "{\n"
      "  \"$schema\": \"https://opencode.ai/config.json\",\n"
      "  \"model\": \"anthropic/claude-sonnet-4\",\n"
      "  \"provider\": {\n"
      "    \"ollama\": {\n"
      "      \"npm\": \"@ai-sdk/openai-compatible\",\n"
      "      \"options\": {\n"
      "        \"baseURL\": \"http://localhost:11434/v1\"\n"
      "      }\n"
      "    },\n"
      "    \"vosh\": {\n"
      "      \"models\": {\n"
      "        \"vosh-auto\": {\n"
      "          \"name\": \"Mine\"\n"
      "        }\n"
      "      },\n"
      "      \"name\": \"Vosh Router\",\n"
      "      \"npm\": \"@ai-sdk/openai-compatible\",\n"
      "      \"options\": {\n"
      "        \"apiKey\": \"fwod-mkeob\",\n"
      "        \"baseURL\": \"http://127.0.0.1:7878/v1\",\n"
      "        \"headers\": {\n"
      "          \"X-Team\": \"core\"\n"
      "        },\n"
      "        \"timeout\": 600000\n"
      "      }\n"
      "    }\n"
      "  },\n"
      "  \"theme\": \"opencode\"\n"
      "}\n";
  // Spliced into the first case so that the edited entry still carries the installed base URL;
  // without it the case would be Disconnected, like "base missing".
  const std::string base = R"("baseURL": "http://127.0.0.1:7878/v1")";
  // Another base URL is Drifted. A base that cannot be found, because `options` is a string or the
  // key or entry is absent, is Disconnected.
  spec.status_cases = {
      {"key, name and models edited",
       with_vosh(R"({"name": "x", "models": {}, "options": {"apiKey": "k", )" + base + "}}"),
       ToolStatus::Routed},
      {"base changed", with_vosh(R"({"options": {"baseURL": "http://127.0.0.1:1/v1"}})"),
       ToolStatus::Drifted},
      {"options a string", with_vosh(R"({"options": "x"})"), ToolStatus::Disconnected},
      {"base missing", with_vosh(R"({"options": {}})"), ToolStatus::Disconnected},
      {"vosh removed", R"({"provider": {}})", ToolStatus::Disconnected},
  };
  spec.root_error = "opencode config root must be an object";
  spec.on_blank = std::nullopt;
  check_rewrite_lifecycle(connector_, spec, home_);
  // Stored receipts hold this digest: it must not move.
  EXPECT_EQ(OpencodeConnector::managed_block_hash(kLocalBase),
            "feb42d38c209d2dfc10bc1917adcf4257e80dd78b49a0f4f874359216a89c862");
}

// The presence of `models` decides whether the default list is written, not its type or content,
// so even null and an array are left as they are.
TEST_F(OpencodeTest, AnyModelsMemberIsTheUsers) {
  FakeStore store;
  for (const char* models : {"{}", "null", "[]"}) {
    SCOPED_TRACE(models);
    put(config(), with_vosh(std::string(R"({"models": )") + models + "}"));
    ASSERT_TRUE(connector_.install(kSettingsConfig, store));
    auto doc = nlohmann::json::parse(slurp(config()));
    // Compared as parsed values, because the install lays the text out anew.
    EXPECT_EQ(doc["provider"]["vosh"]["models"], nlohmann::json::parse(models));
  }
}

// Each case goes wrong one level deeper: `provider`, then `vosh`, then `options`. The message
// names the full path to the bad level, and the bytes must stay the same, so the shape has to be
// checked before anything is written.
TEST_F(OpencodeTest, ShapeErrorsLeaveTheFile) {
  FakeStore store;
  const std::pair<const char*, const char*> cases[] = {
      {R"({"provider": []})", "opencode `provider` must be an object"},
      {R"({"provider": {"vosh": "x"}})", "opencode `provider.vosh` must be an object"},
      {R"({"provider": {"vosh": {"options": 1}}})",
       "opencode `provider.vosh.options` must be an object"},
  };
  for (const auto& [bytes, message] : cases) {
    SCOPED_TRACE(bytes);
    put(config(), bytes);
    auto r = connector_.install(kSettingsConfig, store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "config parse error in " + vosh_core::display_path(config()) + ": " + message);
    EXPECT_EQ(slurp(config()), bytes);
  }
}

TEST_F(OpencodeTest, PathAndDetection) {
  EXPECT_EQ(connector_.detect().value(), std::nullopt);
  put(config(), "{}");
  auto d = connector_.detect().value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id.str(), "opencode");
  EXPECT_EQ(d->name, "OpenCode");
  EXPECT_EQ(d->config_path, config());
  // With the config file gone, the next hit can come only from the program on PATH.
  fs::remove(config());
  const fs::path bin = home_ / "bin";
  put(bin / "opencode", "");
  path_var_.set(bin.string());
  EXPECT_TRUE(connector_.detect().value());

  // The directory variable, even empty, names where opencode.json lives;
  // a directory that does not exist yet is made by the install.
  dir_.set("");
  // An empty directory joined with the name gives a bare relative path. Only the path is asked
  // for, as an install here would write into the working directory.
  EXPECT_EQ(OpencodeConnector::config_path(), fs::path("opencode.json"));
  const fs::path dir = home_ / "oc" / "conf";
  dir_.set(dir.string());
  EXPECT_EQ(connector_.config_paths(), std::vector<fs::path>{dir / "opencode.json"});
  FakeStore store;
  // Neither `oc` nor `conf` exists yet, so both levels have to be created.
  ASSERT_TRUE(connector_.install(kSettingsConfig, store));
  EXPECT_TRUE(fs::is_regular_file(dir / "opencode.json"));
}

}  // namespace
