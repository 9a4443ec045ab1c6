/*
 * Tests a connector that keeps one entry, titled "Vosh", in the models array of
 * .continue/config.json. The title is the mark of ownership, and the first exact match is the one
 * that counts for both install and status. Lifecycle describes the rewrite and the expected
 * statuses in a RewriteSpec for check_rewrite_lifecycle, while the next test installs through a
 * FakeStore to show which array element is touched. The last one covers detection.
 */
#include "continue_.hpp"

#include <gtest/gtest.h>

#include "json_settings_support.hpp"

namespace fs = std::filesystem;
using namespace vosh_connectors;
using namespace vosh_connectors_test;
using vosh_core::ToolStatus;

namespace {

class ContinueTest : public TempHome {
 protected:
  fs::path config() const { return home_ / ".continue" / "config.json"; }
  ContinueConnector connector_;
};

// The entry as it is printed inside the array, with four spaces of indent and no comma or newline
// at the end, so that a test can append whichever fits its place.
constexpr const char* kEntry =
    "    {\n"
    "      \"apiBase\": \"http://127.0.0.1:7878/v1\",\n"
    "      \"apiKey\": \"fwod-mkeob\",\n"
    "      \"model\": \"vosh-auto\",\n"
    "      \"provider\": \"openai\",\n"
    "      \"title\": \"Vosh\"\n"
    "    }";

// Takes the elements as raw JSON, already separated by commas, so a test can also pass elements
// that are not objects.
std::string with_models(const std::string& inner) {
  return R"({"models": [)" + inner + "]}";
}

TEST_F(ContinueTest, Lifecycle) {
  RewriteSpec spec;
  spec.settings = config();
  spec.canonical = "title=Vosh;apiBase=http://127.0.0.1:7878/v1;model=vosh-auto";
  spec.written_new = std::string("{\n  \"models\": [\n") + kEntry + "\n  ]\n}\n";
  // A user's model first, then an own entry with a member the user added.
  spec.existing = R"({
  "models": [
    {"title": "GPT-4o", "provider": "openai", "model": "gpt-4o", "apiKey": "sk-user"},
    {"title": "Vosh", "provider": "ollama", "model": "x", "contextLength": 8192}
  ],
  "tabAutocompleteModel": {"title": "Starcoder", "provider": "ollama", "model": "starcoder2:3b"},
  "allowAnonymousTelemetry": false
})";
  // Our entry keeps its place in the array but is replaced whole: contextLength 8192 is gone, and
  // provider and model are reset. The user's entry keeps its values, and just its members come out
  // sorted by name.
  spec.written_over = std::string(
                          "{\n"
                          "  \"allowAnonymousTelemetry\": false,\n"
                          "  \"models\": [\n"
                          "    {\n"
                          "      \"apiKey\": \"sk-user\",\n"
                          "      \"model\": \"gpt-4o\",\n"
                          "      \"provider\": \"openai\",\n"
                          "      \"title\": \"GPT-4o\"\n"
                          "    },\n") +
                      kEntry +
                      "\n"
                      "  ],\n"
                      "  \"tabAutocompleteModel\": {\n"
                      "    \"model\": \"starcoder2:3b\",\n"
                      "    \"provider\": \"ollama\",\n"
                      "    \"title\": \"Starcoder\"\n"
                      "  }\n"
                      "}\n";
  const std::string base = R"("apiBase": "http://127.0.0.1:7878/v1")";
  // The base is looked at in the first entry titled exactly "Vosh". With the titles Other, Vosh
  // and Vosh, the second element matches the proxy and gives Routed, and the "x" in the third is
  // not considered. Once such an entry exists, a base that is absent, a number or different is
  // Drifted. With no such entry, or no models array, the status is Disconnected.
  spec.status_cases = {
      {"key, model and provider edited",
       with_models(R"({"title": "Vosh", "apiKey": "k", "model": "m", "provider": "p", )" + base +
                   "}"),
       ToolStatus::Routed},
      {"first Vosh entry decides",
       with_models(R"({"title": "Other"}, {"title": "Vosh", )" + base +
                   R"(}, {"title": "Vosh", "apiBase": "x"})"),
       ToolStatus::Routed},
      {"base changed", with_models(R"({"title": "Vosh", "apiBase": "http://127.0.0.1:1/v1"})"),
       ToolStatus::Drifted},
      {"base removed", with_models(R"({"title": "Vosh"})"), ToolStatus::Drifted},
      {"base a number", with_models(R"({"title": "Vosh", "apiBase": 1})"), ToolStatus::Drifted},
      {"title renamed", with_models(R"({"title": "vosh", )" + base + "}"),
       ToolStatus::Disconnected},
      {"entry removed", with_models(""), ToolStatus::Disconnected},
      {"models not an array", R"({"models": {}})", ToolStatus::Disconnected},
      {"models missing", "{}", ToolStatus::Disconnected},
  };
  spec.root_error = "continue config root must be an object";
  spec.on_blank = std::nullopt;
  check_rewrite_lifecycle(connector_, spec, home_);
  // Stored receipts hold this digest: it must not move.
  EXPECT_EQ(ContinueConnector::managed_block_hash(kLocalBase),
            "56cf8ddfa351dc8d451592724704778fdd97d9aac78fbe77d765bc66155abbc4");
}

TEST_F(ContinueTest, OnlyTheFirstExactTitleIsOurs) {
  FakeStore store;
  // The second "Vosh" stays as it is; a lower-case title is the user's.
  put(config(), with_models(R"({"title": "vosh"}, 7, {"title": "Vosh", "apiBase": "a"},)"
                            R"( {"title": "Vosh", "apiBase": "b"})"));
  ASSERT_TRUE(connector_.install(kSettingsConfig, store));
  // Of the four elements the first fails on letter case and the second, 7, is not an object, so
  // the third is rewritten. The 7 and the fourth element keep their values and places.
  EXPECT_EQ(slurp(config()), std::string("{\n"
                                         "  \"models\": [\n"
                                         "    {\n"
                                         "      \"title\": \"vosh\"\n"
                                         "    },\n"
                                         "    7,\n") +
                                 kEntry +
                                 ",\n"
                                 "    {\n"
                                 "      \"apiBase\": \"b\",\n"
                                 "      \"title\": \"Vosh\"\n"
                                 "    }\n"
                                 "  ]\n"
                                 "}\n");

  put(config(), with_models(R"({"title": "vosh"})"));
  ASSERT_TRUE(connector_.install(kSettingsConfig, store));
  // No title matches, so the entry is appended. Finding both texts joined proves that it directly
  // follows the user's one.
  EXPECT_NE(slurp(config()).find("\"title\": \"vosh\"\n    },\n" + std::string(kEntry)),
            std::string::npos);

  // Status calls this shape Disconnected, but install must refuse it, since adding the entry would
  // mean discarding the user's value.
  put(config(), R"({"models": {}})");
  auto r = connector_.install(kSettingsConfig, store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "config parse error in " + vosh_core::display_path(config()) +
                                     ": continue `models` must be an array");
  EXPECT_EQ(slurp(config()), R"({"models": {}})");
}

TEST_F(ContinueTest, DetectNeedsTheConfigFile) {
  const fs::path bin = home_ / "bin";
  put(bin / "continue", "");
  path_var_.set(bin.string());
  fs::create_directories(home_ / ".continue");
  // Neither a program on PATH nor the .continue directory is enough; the file itself has to exist.
  EXPECT_EQ(connector_.detect().value(), std::nullopt);
  put(config(), "{}");
  auto d = connector_.detect().value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id.str(), "continue");
  EXPECT_EQ(d->name, "Continue.dev");
  EXPECT_EQ(d->config_path, config());
  EXPECT_EQ(connector_.config_paths(), std::vector<fs::path>{config()});
}

}  // namespace
