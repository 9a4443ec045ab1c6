/*
 * Checks the connector that keeps a `vosh-auto` entry in the `customModels` array of
 * .factory/settings.json. The lifecycle test is mostly data: it fills a RewriteSpec with the text
 * before, the text after and a table of status cases, then hands it to check_rewrite_lifecycle
 * together with the connector. The other tests call the connector directly, for a second install
 * with another port, a `customModels` of the wrong type, and detection. They all work on paths
 * below home_.
 */
#include "droid.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json_settings_support.hpp"

namespace fs = std::filesystem;
using namespace vosh_connectors;
using namespace vosh_connectors_test;
using nlohmann::json;
using vosh_core::ToolStatus;

namespace {

class DroidTest : public TempHome {
 protected:
  fs::path config() const { return home_ / ".factory" / "settings.json"; }
  DroidConnector connector_;
};

// The inner text goes between the brackets as it is, so a caller can pass several entries joined
// by a comma and must bring the braces.
std::string with_models(const std::string& inner) {
  return R"({"customModels": [)" + inner + "]}";
}

TEST_F(DroidTest, Lifecycle) {
  RewriteSpec spec;
  spec.settings = config();
  spec.canonical =
      "customModels[vosh-auto].baseUrl=http://127.0.0.1:7878/v1;"
      "provider=generic-chat-completion-api;model=vosh-auto";
  // Members stand in alphabetical order because nlohmann::json keeps object keys sorted, whatever
  // order they are set in.
  spec.written_new =
      "{\n"
      "  \"customModels\": [\n"
      "    {\n"
      "      \"apiKey\": \"${VOSH_API_KEY}\",\n"
      "      \"baseUrl\": \"http://127.0.0.1:7878/v1\",\n"
      "      \"displayName\": \"Vosh (Stirrow)\",\n"
      "      \"maxOutputTokens\": 16384,\n"
      "      \"model\": \"vosh-auto\",\n"
      "      \"provider\": \"generic-chat-completion-api\"\n"
      "    }\n"
      "  ]\n"
      "}\n";
  // The first "vosh-auto" entry is replaced whole in its place; a second stays.
  spec.existing = R"({
 "model": "claude-sonnet-4",
 "customModels": [
  {
   "model": "gpt-5",
   "displayName": "GPT-5",
   "baseUrl": "https://api.openai.example.test/v1",
   "apiKey": "sk-user",
   "provider": "openai"
  },
  {
   "model": "vosh-auto",
   "displayName": "old",
   "baseUrl": "http://127.0.0.1:1/v1",
   "extra": true
  },
  {
   "model": "vosh-auto",
   "baseUrl": "second"
  }
 ],
 "reasoningEffort": "medium"
})";
  // Sorting reaches the user's members too: `customModels` moves ahead of `model`, and `apiKey`
  // comes first in the gpt-5 entry. The array keeps its order, and `extra` goes with the replaced
  // entry.
  spec.written_over =
      "{\n"
      "  \"customModels\": [\n"
      "    {\n"
      "      \"apiKey\": \"sk-user\",\n"
      "      \"baseUrl\": \"https://api.openai.example.test/v1\",\n"
      "      \"displayName\": \"GPT-5\",\n"
      "      \"model\": \"gpt-5\",\n"
      "      \"provider\": \"openai\"\n"
      "    },\n"
      "    {\n"
      "      \"apiKey\": \"${VOSH_API_KEY}\",\n"
      "      \"baseUrl\": \"http://127.0.0.1:7878/v1\",\n"
      "      \"displayName\": \"Vosh (Stirrow)\",\n"
      "      \"maxOutputTokens\": 16384,\n"
      "      \"model\": \"vosh-auto\",\n"
      "      \"provider\": \"generic-chat-completion-api\"\n"
      "    },\n"
      "    {\n"
      "      \"baseUrl\": \"second\",\n"
      "      \"model\": \"vosh-auto\"\n"
      "    }\n"
      "  ],\n"
      "  \"model\": \"claude-sonnet-4\",\n"
      "  \"reasoningEffort\": \"medium\"\n"
      "}\n";
  const std::string own = R"("model": "vosh-auto", "baseUrl": "http://127.0.0.1:7878/v1")";
  // The first entry whose model is `vosh-auto` decides. In the third case it has no base, so the
  // result is Disconnected although the next entry holds the right one. A base that is present but
  // different gives Drifted.
  spec.status_cases = {
      {"provider and key edited",
       with_models("{" + own + R"(, "provider": "openai", "apiKey": "sk-x"})"), ToolStatus::Routed},
      {"base changed", with_models(R"({"model": "vosh-auto", "baseUrl": "http://h/v1"})"),
       ToolStatus::Drifted},
      {"first own entry without a base", with_models(R"({"model": "vosh-auto"}, {)" + own + "}"),
       ToolStatus::Disconnected},
      {"model renamed", with_models(R"({"model": "vosh", "baseUrl": "http://127.0.0.1:7878/v1"})"),
       ToolStatus::Disconnected},
      {"customModels an object", R"({"customModels": {}})", ToolStatus::Disconnected},
  };
  spec.root_error = "settings.json root must be an object";
  spec.on_blank = ToolStatus::Disconnected;
  check_rewrite_lifecycle(connector_, spec, home_);
  // Stored receipts hold this digest: it must not move.
  EXPECT_EQ(DroidConnector::managed_block_hash(kLocalBase),
            "1b98a2d7bcdbbfaaf71c9780ac5f92e1c1b8fbb410f933f257b7128cd6e21d5a");
}

TEST_F(DroidTest, ReinstallRewritesTheEntryInPlace) {
  FakeStore store;
  // The user's entry takes index 0, so ours lands at index 1. A size of 2 after the second install
  // shows that it replaced our entry instead of adding a third.
  put(config(), with_models(R"({"model": "mine"})"));
  ASSERT_TRUE(connector_.install(kSettingsConfig, store));
  vosh_core::ProxyConfig moved = kSettingsConfig;
  moved.listen_port = 9100;
  ASSERT_TRUE(connector_.install(moved, store));
  const json models = json::parse(slurp(config()))["customModels"];
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[1]["baseUrl"], "http://127.0.0.1:9100/v1");

  // A failed install must leave the file as it was, so the text is compared once more after the
  // error.
  put(config(), R"({"customModels": "none"})");
  auto r = connector_.install(kSettingsConfig, store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "config parse error in " + vosh_core::display_path(config()) +
                                     ": `customModels` must be an array");
  EXPECT_EQ(slurp(config()), R"({"customModels": "none"})");
}

TEST_F(DroidTest, DetectedByItsDirectory) {
  EXPECT_EQ(connector_.detect().value(), std::nullopt);
  fs::create_directories(home_ / ".factory");
  auto d = connector_.detect().value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id.str(), "droid");
  EXPECT_EQ(d->name, "Factory Droid");
  EXPECT_EQ(d->config_path, config());
  // fs::remove deletes a directory only when it is empty, as it is here. After that the file on
  // PATH is the one trace left to detect.
  fs::remove(home_ / ".factory");
  const fs::path bin = home_ / "bin";
  put(bin / "droid", "");
  path_var_.set(bin.string());
  EXPECT_TRUE(connector_.detect().value());
}

}  // namespace
