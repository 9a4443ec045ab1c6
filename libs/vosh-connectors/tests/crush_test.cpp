/*
 * Tests a connector that manages the providers.vosh object in crush.json. Lifecycle passes the
 * expected bytes and statuses to check_rewrite_lifecycle, ShapeErrorsLeaveTheFile feeds install
 * JSON whose containers have the wrong type, and PathAndDetection follows the path as the
 * environment changes. The steps of that last test build on each other, because a variable set
 * early stays set for the later checks.
 */
#include "crush.hpp"

#include <gtest/gtest.h>

#include "json_settings_support.hpp"

namespace fs = std::filesystem;
using namespace vosh_connectors;
using namespace vosh_connectors_test;
using vosh_core::ToolStatus;

namespace {

class CrushTest : public TempHome {
 protected:
  fs::path config() const { return home_ / ".config" / "crush" / "crush.json"; }
  // Starts unset so that a value from the developer's own environment cannot redirect the paths,
  // and is put back afterwards.
  EnvVar global_{"CRUSH_GLOBAL_CONFIG", std::nullopt};
  CrushConnector connector_;
};

TEST_F(CrushTest, Lifecycle) {
  RewriteSpec spec;
  spec.settings = config();
  spec.canonical = "providers.vosh.base_url=http://127.0.0.1:7878/v1";
  spec.written_new =
      "{\n"
      "  \"providers\": {\n"
      "    \"vosh\": {\n"
      "      \"api_key\": \"fwod-mkeob\",\n"
      "      \"base_url\": \"http://127.0.0.1:7878/v1\",\n"
      "      \"type\": \"openai\"\n"
      "    }\n"
      "  }\n"
      "}\n";
  // An earlier "vosh" provider the user tuned, beside another provider.
  spec.existing = R"({
  "$schema": "https://charm.land/crush.json",
  "providers": {
    "vosh": {"type": "anthropic", "name": "Vosh", "models": [{"id": "vosh-auto"}]},
    "openrouter": {"type": "openai", "base_url": "https://openrouter.ai/api/v1",
                   "api_key": "$OPENROUTER_API_KEY"}
  },
  "options": {"debug": false}
})";
  // The existing provider is merged, not replaced: name and models stay, type changes from
  // anthropic to openai, and api_key and base_url are added. The openrouter provider changes in
  // member order alone.
  spec.written_over =
      "{\n"
      "  \"$schema\": \"https://charm.land/crush.json\",\n"
      "  \"options\": {\n"
      "    \"debug\": false\n"
      "  },\n"
      "  \"providers\": {\n"
      "    \"openrouter\": {\n"
      "      \"api_key\": \"$OPENROUTER_API_KEY\",\n"
      "      \"base_url\": \"https://openrouter.ai/api/v1\",\n"
      "      \"type\": \"openai\"\n"
      "    },\n"
      "    \"vosh\": {\n"
      "      \"api_key\": \"fwod-mkeob\",\n"
      "      \"base_url\": \"http://127.0.0.1:7878/v1\",\n"
      "      \"models\": [\n"
      "        {\n"
      "          \"id\": \"vosh-auto\"\n"
      "        }\n"
      "      ],\n"
      "      \"name\": \"Vosh\",\n"
      "      \"type\": \"openai\"\n"
      "    }\n"
      "  }\n"
      "}\n";
  // A base_url that is a string gets compared, so another address or an empty one is Drifted. A
  // number, or a missing object on the way to it, counts as no base at all and is Disconnected.
  spec.status_cases = {
      {"key and type edited",
       R"({"providers": {"vosh": {"type": "anthropic", "api_key": "x",
           "base_url": "http://127.0.0.1:7878/v1"}}})",
       ToolStatus::Routed},
      {"base changed", R"({"providers": {"vosh": {"base_url": "http://127.0.0.1:9/v1"}}})",
       ToolStatus::Drifted},
      {"base empty", R"({"providers": {"vosh": {"base_url": ""}}})", ToolStatus::Drifted},
      {"base a number", R"({"providers": {"vosh": {"base_url": 7878}}})", ToolStatus::Disconnected},
      {"vosh deleted", R"({"providers": {"openrouter": {}}})", ToolStatus::Disconnected},
      {"providers an array", R"({"providers": []})", ToolStatus::Disconnected},
  };
  spec.root_error = "crush config root must be an object";
  spec.on_blank = std::nullopt;
  check_rewrite_lifecycle(connector_, spec, home_);
  // Stored receipts hold this digest: it must not move.
  EXPECT_EQ(CrushConnector::managed_block_hash(kLocalBase),
            "fcd2c8cc7b2d443a8f6d7639d18f513070784dde303c0e642a73c0c763b1c3ae");
}

TEST_F(CrushTest, ShapeErrorsLeaveTheFile) {
  FakeStore store;
  // An explicit null is a value of the wrong type, unlike an absent vosh, which install creates.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"providers": "openai"})", "crush `providers` must be an object"},
      {R"({"providers": {"vosh": []}})", "crush `providers.vosh` must be an object"},
      {R"({"providers": {"vosh": null}})", "crush `providers.vosh` must be an object"},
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

TEST_F(CrushTest, PathAndDetection) {
  EXPECT_EQ(connector_.detect().value(), std::nullopt);
  const fs::path bin = home_ / "bin";
  put(bin / "crush", "");
  path_var_.set(bin.string());
  // The program on PATH is enough; crush.json has not been written at this point, and its path is
  // still reported.
  auto d = connector_.detect().value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id.str(), "crush");
  EXPECT_EQ(d->name, "Crush");
  EXPECT_EQ(d->config_path, config());

  // Any non-empty XDG_CONFIG_HOME is the base, relative or not.
  xdg_var_.set("rel/cfg");
  EXPECT_EQ(CrushConnector::config_path(), fs::path("rel/cfg/crush/crush.json"));
  // The global variable names the directory of crush.json itself; empty still counts.
  global_.set((home_ / "g").string());
  // XDG_CONFIG_HOME is still set here, so this also shows that CRUSH_GLOBAL_CONFIG wins over it
  // and that no crush directory is added below it.
  EXPECT_EQ(connector_.config_paths(), std::vector<fs::path>{home_ / "g" / "crush.json"});
  global_.set("");
  // An empty directory joined with the file name is just the name, a path relative to the working
  // directory. There is no fallback to XDG_CONFIG_HOME or HOME.
  EXPECT_EQ(CrushConnector::config_path(), fs::path("crush.json"));
}

}  // namespace
