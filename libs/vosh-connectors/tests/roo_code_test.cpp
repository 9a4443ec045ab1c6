/*
 * Checks `RooCodeConnector`, which writes flat `roo-cline.*` keys into the editor's
 * `settings.json` in a temporary home. The lifecycle test passes the expected file texts and
 * statuses to `check_rewrite_lifecycle`. Detection is tested apart from it: a setting with the
 * right prefix decides whether the tool is found, and the extension's storage directory then adds
 * a path and a version. That directory is read but not written.
 */
#include "roo_code.hpp"

#include <gtest/gtest.h>

#include "json_settings_support.hpp"

namespace fs = std::filesystem;
using namespace vosh_connectors;
using namespace vosh_connectors_test;
using vosh_core::ToolStatus;

namespace {

class RooCodeTest : public TempHome {
 protected:
  fs::path user() const { return home_ / ".config" / "Code" / "User"; }
  fs::path settings() const { return user() / "settings.json"; }
  fs::path storage() const { return user() / "globalStorage" / "rooveterinaryinc.roo-cline"; }
  RooCodeConnector connector_;
};

TEST_F(RooCodeTest, Lifecycle) {
  RewriteSpec spec;
  spec.settings = settings();
  spec.canonical =
      "roo-cline.apiProvider=openai-compatible;roo-cline.openAiBaseUrl=http://127.0.0.1:7878/v1";
  spec.written_new =
      "{\n"
      "  \"roo-cline.apiProvider\": \"openai-compatible\",\n"
      "  \"roo-cline.openAiApiKey\": \"fwod-mkeob\",\n"
      "  \"roo-cline.openAiBaseUrl\": \"http://127.0.0.1:7878/v1\"\n"
      "}\n";
  // `cline.openAiBaseUrl` already holds the proxy URL but lacks the `roo-` prefix, so it must come
  // through unchanged.
  spec.existing = R"({"roo-cline.allowedCommands": ["npm test", "git log"],
 "roo-cline.apiProvider": "anthropic", "editor.tabSize": 2,
 "cline.openAiBaseUrl": "http://127.0.0.1:7878/v1"})";
  spec.written_over =
      "{\n"
      "  \"cline.openAiBaseUrl\": \"http://127.0.0.1:7878/v1\",\n"
      "  \"editor.tabSize\": 2,\n"
      "  \"roo-cline.allowedCommands\": [\n"
      "    \"npm test\",\n"
      "    \"git log\"\n"
      "  ],\n"
      "  \"roo-cline.apiProvider\": \"openai-compatible\",\n"
      "  \"roo-cline.openAiApiKey\": \"fwod-mkeob\",\n"
      "  \"roo-cline.openAiBaseUrl\": \"http://127.0.0.1:7878/v1\"\n"
      "}\n";
  // Status rests on the base URL alone: another provider is still `Routed`, another URL is
  // `Drifted`, and a null or absent one is `Disconnected`.
  spec.status_cases = {
      {"provider changed",
       R"({"roo-cline.openAiBaseUrl": "http://127.0.0.1:7878/v1", "roo-cline.apiProvider": "openai"})",
       ToolStatus::Routed},
      {"base changed", R"({"roo-cline.openAiBaseUrl": "http://localhost:1/v1"})",
       ToolStatus::Drifted},
      {"base null", R"({"roo-cline.openAiBaseUrl": null})", ToolStatus::Disconnected},
      {"base removed", R"({"roo-cline.apiProvider": "openai-compatible"})",
       ToolStatus::Disconnected},
  };
  spec.root_error = "settings.json root must be an object";
  spec.on_blank = ToolStatus::Disconnected;
  check_rewrite_lifecycle(connector_, spec, home_);
  EXPECT_FALSE(exists_nofollow(storage()));  // never written
  // Stored receipts hold this digest: it must not move.
  EXPECT_EQ(RooCodeConnector::managed_block_hash(kLocalBase),
            "828827b1288dd548ee0f5e9f28d67f5c08d74b4a6210519c33578e41abc28c62");
}

TEST_F(RooCodeTest, DetectNeedsARooSetting) {
  const fs::path bin = home_ / "bin";
  put(bin / "roo-code", "");
  path_var_.set(bin.string());  // not consulted
  EXPECT_EQ(connector_.detect().value(), std::nullopt);

  // The dot belongs to the prefix. `roo-cline.` passes with nothing after it, while `roo-cline`,
  // `roo-clineX.y` and `x.roo-cline.y` do not. Blank text, an array at the root, comments and a
  // trailing comma mean not found instead of an error.
  const std::pair<std::string, bool> cases[] = {
      {R"({"roo-cline.customModes": []})", true},
      {R"({"a": 1, "roo-cline.": 1})", true},
      {R"({"roo-cline": 1, "roo-clineX.y": 2, "x.roo-cline.y": 3})", false},
      {"{}", false},
      {"", false},
      {" \n\u3000", false},
      {"[\"roo-cline.x\"]", false},
      {"{\n  // Roo\n  \"roo-cline.customModes\": []\n}", false},  // not JSON
      {R"({"roo-cline.x": 1,})", false},
  };
  for (const auto& [text, found] : cases) {
    SCOPED_TRACE(text);
    put(settings(), text);
    auto d = connector_.detect();
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_EQ(d->has_value(), found);
  }
  // 0xFF cannot occur in UTF-8. Unlike text that is not JSON, this is an `Io` error.
  put(settings(), "{\"roo-cline.x\": \"\xff\"}");
  auto bad = connector_.detect();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), vosh_core::VoshError::Kind::Io);
}

TEST_F(RooCodeTest, DetectReportsStorageAndVersion) {
  put(settings(), R"({"roo-cline.customModes": []})");
  EXPECT_EQ(connector_.config_paths(), (std::vector<fs::path>{settings(), storage()}));

  // The storage directory does not exist yet, so `extra_paths` is empty although `config_paths()`
  // lists it.
  auto d = connector_.detect().value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "Roo Code");
  EXPECT_TRUE(d->extra_paths.empty());
  EXPECT_EQ(d->version, std::nullopt);

  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"name": "roo-cline", "version": "3.18.2"})", "3.18.2"},
      {R"({"version": 3})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [package, version] : cases) {
    SCOPED_TRACE(package);
    // Creates the storage directory along with the file, so the path is now reported even where no
    // version can be read, as with the number `3` or invalid JSON.
    put(storage() / "package.json", package);
    d = connector_.detect().value();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->extra_paths, std::vector<fs::path>{storage()});
    EXPECT_EQ(d->version, version);
  }
}

}  // namespace
