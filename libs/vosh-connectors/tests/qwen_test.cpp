/*
 * Checks how `QwenConnector` edits `.qwen/settings.json` in a temporary home: it adds four entries
 * to the `modelProviders.openai` array and one key to `env`, leaving the user's own values. An
 * entry counts as the connector's when its `envKey` is exactly `VOSH_API_KEY`; install replaces
 * entries by that rule and status reads the first one. `Lifecycle` fills a `RewriteSpec` and hands
 * it to `check_rewrite_lifecycle`. The other tests call the connector directly for reinstall,
 * malformed shapes and detection through `PATH`.
 */
#include "qwen.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json_settings_support.hpp"

namespace fs = std::filesystem;
using namespace vosh_connectors;
using namespace vosh_connectors_test;
using nlohmann::json;
using vosh_core::ToolStatus;

namespace {

class QwenTest : public TempHome {
 protected:
  fs::path config() const { return home_ / ".qwen" / "settings.json"; }
  QwenConnector connector_;
};

// `inner` goes into the array as it is, so callers bring the braces and commas: `{}` gives
// `{"modelProviders": {"openai": [{}]}}`.
std::string with_openai(const std::string& inner) {
  return R"({"modelProviders": {"openai": [)" + inner + "]}}";
}

TEST_F(QwenTest, Lifecycle) {
  RewriteSpec spec;
  spec.settings = config();
  // One base URL stands for the four entries, so ids, names and descriptions are no part of this
  // text.
  spec.canonical = "modelProviders.openai[vosh].baseUrl=http://127.0.0.1:7878/v1";
  // Keys come out sorted at each level, while the array keeps the order auto, fast, standard,
  // reasoning. Each entry names the `env` key through `envKey` instead of holding the value.
  spec.written_new =
      "{\n"
      "  \"env\": {\n"
      "    \"VOSH_API_KEY\": \"fwod-mkeob\"\n"
      "  },\n"
      "  \"modelProviders\": {\n"
      "    \"openai\": [\n"
      "      {\n"
      "        \"baseUrl\": \"http://127.0.0.1:7878/v1\",\n"
      "        \"description\": \"Vosh Router (auto-routing)\",\n"
      "        \"envKey\": \"VOSH_API_KEY\",\n"
      "        \"id\": \"vosh-auto\",\n"
      "        \"name\": \"Vosh Auto\"\n"
      "      },\n"
      "      {\n"
      "        \"baseUrl\": \"http://127.0.0.1:7878/v1\",\n"
      "        \"description\": \"Vosh Router (fast tier)\",\n"
      "        \"envKey\": \"VOSH_API_KEY\",\n"
      "        \"id\": \"vosh-fast\",\n"
      "        \"name\": \"Vosh Fast\"\n"
      "      },\n"
      "      {\n"
      "        \"baseUrl\": \"http://127.0.0.1:7878/v1\",\n"
      "        \"description\": \"Vosh Router (standard tier)\",\n"
      "        \"envKey\": \"VOSH_API_KEY\",\n"
      "        \"id\": \"vosh-standard\",\n"
      "        \"name\": \"Vosh Standard\"\n"
      "      },\n"
      "      {\n"
      "        \"baseUrl\": \"http://127.0.0.1:7878/v1\",\n"
      "        \"description\": \"Vosh Router (reasoning tier)\",\n"
      "        \"envKey\": \"VOSH_API_KEY\",\n"
      "        \"id\": \"vosh-reasoning\",\n"
      "        \"name\": \"Vosh Reasoning\"\n"
      "      }\n"
      "    ]\n"
      "  }\n"
      "}\n";
  // An old own entry first; entries whose key variable only looks like ours stay.
  spec.existing = R"({
 "theme": "Default",
 "modelProviders": {
  "openai": [
   {
    "id": "old-vosh",
    "envKey": "VOSH_API_KEY",
    "baseUrl": "http://127.0.0.1:1/v1"
   },
   {
    "id": "qwen3-coder-plus",
    "name": "Qwen3 Coder",
    "baseUrl": "https://dashscope.example.test/v1",
    "envKey": "DASHSCOPE_API_KEY"
   },
   {
    "id": "lower",
    "envKey": "vosh_api_key"
   },
   {
    "id": "longer",
    "envKey": "VOSH_API_KEY_2"
   },
   "stray",
   {
    "id": "local",
    "baseUrl": "http://localhost:11434/v1"
   }
  ]
 },
 "env": {
  "DASHSCOPE_API_KEY": "sk-user"
 },
 "security": {
  "auth": {
   "selectedType": "openai"
  }
 }
})";
  // Six items go in. The old own one is dropped, the other five keep their order, the string
  // `"stray"` included, and four new ones follow, which makes nine. Key order in the file is not
  // kept: `theme` was first and ends last.
  spec.written_over =
      "{\n"
      "  \"env\": {\n"
      "    \"DASHSCOPE_API_KEY\": \"sk-user\",\n"
      "    \"VOSH_API_KEY\": \"fwod-mkeob\"\n"
      "  },\n"
      "  \"modelProviders\": {\n"
      "    \"openai\": [\n"
      "      {\n"
      "        \"baseUrl\": \"https://dashscope.example.test/v1\",\n"
      "        \"envKey\": \"DASHSCOPE_API_KEY\",\n"
      "        \"id\": \"qwen3-coder-plus\",\n"
      "        \"name\": \"Qwen3 Coder\"\n"
      "      },\n"
      "      {\n"
      "        \"envKey\": \"vosh_api_key\",\n"
      "        \"id\": \"lower\"\n"
      "      },\n"
      "      {\n"
      "        \"envKey\": \"VOSH_API_KEY_2\",\n"
      "        \"id\": \"longer\"\n"
      "      },\n"
      "      \"stray\",\n"
      "      {\n"
      "        \"baseUrl\": \"http://localhost:11434/v1\",\n"
      "        \"id\": \"local\"\n"
      "      },\n"
      "      {\n"
      "        \"baseUrl\": \"http://127.0.0.1:7878/v1\",\n"
      "        \"description\": \"Vosh Router (auto-routing)\",\n"
      "        \"envKey\": \"VOSH_API_KEY\",\n"
      "        \"id\": \"vosh-auto\",\n"
      "        \"name\": \"Vosh Auto\"\n"
      "      },\n"
      "      {\n"
      "        \"baseUrl\": \"http://127.0.0.1:7878/v1\",\n"
      "        \"description\": \"Vosh Router (fast tier)\",\n"
      "        \"envKey\": \"VOSH_API_KEY\",\n"
      "        \"id\": \"vosh-fast\",\n"
      "        \"name\": \"Vosh Fast\"\n"
      "      },\n"
      "      {\n"
      "        \"baseUrl\": \"http://127.0.0.1:7878/v1\",\n"
      "        \"description\": \"Vosh Router (standard tier)\",\n"
      "        \"envKey\": \"VOSH_API_KEY\",\n"
      "        \"id\": \"vosh-standard\",\n"
      "        \"name\": \"Vosh Standard\"\n"
      "      },\n"
      "      {\n"
      "        \"baseUrl\": \"http://127.0.0.1:7878/v1\",\n"
      "        \"description\": \"Vosh Router (reasoning tier)\",\n"
      "        \"envKey\": \"VOSH_API_KEY\",\n"
      "        \"id\": \"vosh-reasoning\",\n"
      "        \"name\": \"Vosh Reasoning\"\n"
      "      }\n"
      "    ]\n"
      "  },\n"
      "  \"security\": {\n"
      "    \"auth\": {\n"
      "      \"selectedType\": \"openai\"\n"
      "    }\n"
      "  },\n"
      "  \"theme\": \"Default\"\n"
      "}\n";
  // Ends before the value, so that a case can supply a string or the bare number `1`.
  const std::string own = R"("envKey": "VOSH_API_KEY", "baseUrl": )";
  // The first own entry decides. A matching base gives `Routed` even if later own entries hold `x`
  // or `1`; in the second case `OTHER` is skipped and `x` gives `Drifted`, although a later entry
  // matches. An own entry without a base ends the search with `Disconnected`: the good entry after
  // it does not help.
  spec.status_cases = {
      {"only later own entries changed",
       with_openai("{" + own + R"("http://127.0.0.1:7878/v1"}, {)" + own + R"("x"}, {)" + own +
                   "1}"),
       ToolStatus::Routed},
      {"first own entry's base changed",
       with_openai(R"({"envKey": "OTHER"}, {)" + own + R"("x"}, {)" + own +
                   R"("http://127.0.0.1:7878/v1"})"),
       ToolStatus::Drifted},
      {"first own entry without a base",
       with_openai(R"({"envKey": "VOSH_API_KEY"}, {)" + own + R"("http://127.0.0.1:7878/v1"})"),
       ToolStatus::Disconnected},
      {"envKey removed everywhere", with_openai(R"({"baseUrl": "http://127.0.0.1:7878/v1"})"),
       ToolStatus::Disconnected},
      {"openai an object", R"({"modelProviders": {"openai": {}}})", ToolStatus::Disconnected},
  };
  spec.root_error = "qwen settings root must be an object";
  spec.on_blank = std::nullopt;
  check_rewrite_lifecycle(connector_, spec, home_);
  // Stored receipts hold this digest: it must not move.
  EXPECT_EQ(QwenConnector::managed_block_hash(kLocalBase),
            "e2d8e5d49084f741a13dce1b1be3c12c34822cc6f4cb18623c203f9d4e103137");
}

TEST_F(QwenTest, ReinstallReplacesTheFourEntries) {
  FakeStore store;
  // The user's entry has its own `envKey`, so both installs must pass over it.
  put(config(), with_openai(R"({"id": "mine", "envKey": "K"})"));
  ASSERT_TRUE(connector_.install(kSettingsConfig, store));
  vosh_core::ProxyConfig moved = kSettingsConfig;
  moved.listen_port = 9100;
  auto r = connector_.install(moved, store);
  ASSERT_TRUE(r);
  const json openai = json::parse(slurp(config()))["modelProviders"]["openai"];
  // One user entry plus four own ones. Appending without removing the first four would give nine.
  ASSERT_EQ(openai.size(), 5u);
  EXPECT_EQ(openai[0]["id"], "mine");
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(openai[i]["envKey"], "VOSH_API_KEY");
    EXPECT_EQ(openai[i]["baseUrl"], "http://127.0.0.1:9100/v1");
  }
  // Checked against the second receipt, which was issued for port 9100.
  EXPECT_EQ(status_ok(connector_, *r), ToolStatus::Routed);
}

TEST_F(QwenTest, ShapeErrorsLeaveTheFile) {
  FakeStore store;
  // The last case has no `modelProviders`, which is no error by itself, so the message comes from
  // `env`.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"modelProviders": []})", "qwen `modelProviders` must be an object"},
      {R"({"modelProviders": {"openai": {}}})", "qwen `modelProviders.openai` must be an array"},
      {R"({"env": "x"})", "qwen `env` must be an object"},
  };
  for (const auto& [bytes, message] : cases) {
    SCOPED_TRACE(bytes);
    put(config(), bytes);
    auto r = connector_.install(kSettingsConfig, store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "config parse error in " + vosh_core::display_path(config()) + ": " + message);
    // Compared byte by byte: a parsed and rewritten file would fail even with equal values, since
    // the writer sets its own spacing.
    EXPECT_EQ(slurp(config()), bytes);
  }
}

TEST_F(QwenTest, Detection) {
  // Nothing named `qwen` is on `PATH` yet, so there is no descriptor, and without a receipt the
  // status is `Orphaned`.
  EXPECT_EQ(connector_.detect().value(), std::nullopt);
  EXPECT_EQ(connector_.status(std::nullopt).value(), ToolStatus::Orphaned);
  const fs::path bin = home_ / "bin";
  // An empty file on `PATH` is enough here. No settings file is written in this test, yet
  // `config_path` is reported below and the status changes to `Unconfigured`.
  put(bin / "qwen", "");
  path_var_.set(bin.string());
  auto d = connector_.detect().value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id.str(), "qwen");
  EXPECT_EQ(d->name, "Qwen Code");
  EXPECT_EQ(d->config_path, config());
  EXPECT_EQ(connector_.status(std::nullopt).value(), ToolStatus::Unconfigured);
  EXPECT_EQ(connector_.config_paths(), std::vector<fs::path>{config()});
}

}  // namespace
