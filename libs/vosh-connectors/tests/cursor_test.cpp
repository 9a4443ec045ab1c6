/*
 * Tests a connector that manages two flat keys, openai.baseUrl and openai.apiKey, in an editor's
 * settings.json. Lifecycle gives check_rewrite_lifecycle the bytes and statuses to expect, and
 * DetectedByProgramOrFile shows that either a program on PATH or the settings file reveals the
 * tool.
 */
#include "cursor.hpp"

#include <gtest/gtest.h>

#include "json_settings_support.hpp"

namespace fs = std::filesystem;
using namespace vosh_connectors;
using namespace vosh_connectors_test;
using vosh_core::ToolStatus;

namespace {

class CursorTest : public TempHome {
 protected:
  fs::path settings() const { return home_ / ".config" / "Cursor" / "User" / "settings.json"; }
  CursorConnector connector_;
};

TEST_F(CursorTest, Lifecycle) {
  RewriteSpec spec;
  spec.settings = settings();
  spec.canonical = "openai.baseUrl=http://127.0.0.1:7878/v1";
  spec.written_new =
      "{\n"
      "  \"openai.apiKey\": \"fwod-mkeob\",\n"
      "  \"openai.baseUrl\": \"http://127.0.0.1:7878/v1\"\n"
      "}\n";
  spec.existing = R"({
  "window.commandCenter": true,
  "cursor.cpp.enablePartialAccepts": true,
  "openai.baseUrl": "https://api.openai.com/v1",
  "editor.rulers": [80, 120],
  "telemetry.ratio": 0.5
})";
  // The user's own base URL gives way to the proxy address. Everything else keeps its value,
  // including the fraction 0.5 and the integers in the array, while members are sorted and arrays
  // spread over lines.
  spec.written_over =
      "{\n"
      "  \"cursor.cpp.enablePartialAccepts\": true,\n"
      "  \"editor.rulers\": [\n"
      "    80,\n"
      "    120\n"
      "  ],\n"
      "  \"openai.apiKey\": \"fwod-mkeob\",\n"
      "  \"openai.baseUrl\": \"http://127.0.0.1:7878/v1\",\n"
      "  \"telemetry.ratio\": 0.5,\n"
      "  \"window.commandCenter\": true\n"
      "}\n";
  // The base URL alone decides, so an edited key is still Routed. A different or empty string is
  // Drifted, but a number is treated like a missing base and gives Disconnected.
  spec.status_cases = {
      {"key edited", R"({"openai.baseUrl": "http://127.0.0.1:7878/v1", "openai.apiKey": "k"})",
       ToolStatus::Routed},
      {"other base", R"({"openai.baseUrl": "https://api.openai.com/v1"})", ToolStatus::Drifted},
      {"empty base", R"({"openai.baseUrl": ""})", ToolStatus::Drifted},
      {"base a number", R"({"openai.baseUrl": 7})", ToolStatus::Disconnected},
      {"base removed", R"({"openai.apiKey": "fwod-mkeob"})", ToolStatus::Disconnected},
  };
  spec.root_error = "settings.json root must be an object";
  spec.on_blank = std::nullopt;
  check_rewrite_lifecycle(connector_, spec, home_);
  // Stored receipts hold this digest: it must not move.
  EXPECT_EQ(CursorConnector::managed_block_hash(kLocalBase),
            "0824921ad233ab095bf20b4e7e403b9a687e6f830dc3b3740211311c722f4836");
}

TEST_F(CursorTest, DetectedByProgramOrFile) {
  EXPECT_EQ(connector_.detect().value(), std::nullopt);
  const fs::path bin = home_ / "bin";
  put(bin / "cursor", "");
  path_var_.set(bin.string());
  auto d = connector_.detect().value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "Cursor");
  EXPECT_EQ(d->config_path, settings());  // named although it does not exist yet

  // Unsetting PATH leaves the settings file as the only evidence, so each of the two signs is
  // shown to be enough alone.
  path_var_.set(std::nullopt);
  put(settings(), "{}");
  EXPECT_TRUE(connector_.detect().value());
  EXPECT_EQ(connector_.config_paths(), std::vector<fs::path>{settings()});
}

}  // namespace
