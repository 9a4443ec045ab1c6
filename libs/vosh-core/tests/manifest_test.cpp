/*
 * Pins the manifest's JSON form in both directions: the exact pretty-printed text, the defaults
 * for absent keys and the wording of refusals. Write cases fill a Manifest, using receipt for its
 * tools, and compare or search the text. Read cases parse literals and check members, or pass the
 * failed result to error_text. The two directions differ in strictness: the writer puts out every
 * key of the layout, while the reader accepts an empty object.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "vosh_core/records.hpp"

using namespace vosh_core;

namespace {

UtcTime at(std::string_view text) {
  return *parse_rfc3339(text);
}

// Both paths are built from the id, so "codex" gives "/home/u/.codex/config" and
// "/home/u/.vosh/backups/codex". The 120 ms in the time keep their trailing zero when written.
InstallReceipt receipt(std::string tool) {
  InstallReceipt r;
  r.tool = ToolId(tool);
  r.managed_hash = std::string(64, 'a');
  r.config_path = "/home/u/." + tool + "/config";
  r.backup_dir = "/home/u/.vosh/backups/" + tool;
  r.proxy_base = "http://127.0.0.1:7878";
  r.installed_at = at("2025-01-31T09:04:05.120Z");
  return r;
}

// A result that succeeded or failed with another kind of error yields an empty string, so the
// caller's comparison fails too and no null pointer is followed.
std::string error_text(const Result<Manifest>& r) {
  EXPECT_FALSE(r.has_value());
  if (r) return "";
  const auto* json = r.error().get<VoshError::Json>();
  EXPECT_NE(json, nullptr) << r.error().debug();
  return json != nullptr ? json->text : "";
}

}  // namespace

TEST(ManifestJson, WritesThePrettyLayoutInFieldOrder) {
  Manifest m;
  m.schema = 2;
  m.tools.emplace("codex", receipt("codex"));
  m.updated_at = at("2025-02-01T10:00:00Z");
  m.cost_cap_daily_usd = 5.0;
  m.tool_tier_overrides.emplace("codex", "fast");
  // The literal's line breaks and two-space indents are compared byte by byte, so it must not be
  // re-indented with the code around it. There is no newline after the last brace.
  const std::string expected = R"({
  "schema": 2,
  "api_key": "",
  "tools": {
    "codex": {
      "tool": "codex",
      "managed_hash": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "config_path": "/home/u/.codex/config",
      "backup_dir": "/home/u/.vosh/backups/codex",
      "proxy_base": "http://127.0.0.1:7878",
      "installed_at": "2025-01-31T09:04:05.120Z"
    }
  },
  "updated_at": "2025-02-01T10:00:00Z",
  "cost_cap_daily_usd": 5.0,
  "default_tier": null,
  "tool_tier_overrides": {
    "codex": "fast"
  }
})";
  auto text = manifest_to_json(m);
  ASSERT_TRUE(text) << text.error().debug();
  EXPECT_EQ(*text, expected);

  // Reading the text back shows that nothing set above is lost, including the receipt's fraction
  // of a second.
  auto back = manifest_from_json(*text);
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_EQ(back->schema, 2u);
  EXPECT_EQ(back->tools.at("codex"), receipt("codex"));
  EXPECT_EQ(back->updated_at, m.updated_at);
  EXPECT_EQ(back->cost_cap_daily_usd, 5.0);
  EXPECT_EQ(back->tool_tier_overrides, m.tool_tier_overrides);
}

TEST(ManifestJson, EmptyManifestAndNonFiniteCap) {
  Manifest m;
  m.schema = 2;
  // NaN is written as null, which the reader takes as no cap, so the value does not survive a
  // round trip.
  m.cost_cap_daily_usd = std::nan("");
  auto text = manifest_to_json(m);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"schema\": 2,\n  \"api_key\": \"\",\n  \"tools\": {},\n  \"updated_at\": null,\n"
            "  \"cost_cap_daily_usd\": null,\n  \"default_tier\": null,\n"
            "  \"tool_tier_overrides\": {}\n}");
}

TEST(ManifestJson, ToolsAreWrittenInByteOrder) {
  Manifest m;
  // The ids are inserted in reverse, so the order in the text cannot come from insertion.
  // "claude-code" sorts before "codex" because "l" is a smaller byte than "o".
  for (const char* id : {"codex", "claude-code", "aider"}) m.tools.emplace(id, receipt(id));
  auto text = manifest_to_json(m);
  ASSERT_TRUE(text);
  // The ": {" in the pattern matches the map key only, not the receipt's "tool" member, which
  // holds the same id.
  const auto a = text->find("\"aider\": {");
  const auto cc = text->find("\"claude-code\": {");
  const auto c = text->find("\"codex\": {");
  EXPECT_LT(a, cc);
  EXPECT_LT(cc, c);
}

TEST(ManifestJson, AbsentKeysTakeTheirDefaults) {
  // For these three members an explicit null means the same as an absent key. That does not hold
  // for api_key, where null is refused.
  for (const char* text : {"{}", R"({"cost_cap_daily_usd": null, "updated_at": null,
                                     "default_tier": null, "other": [1, {"x": 2}]})"}) {
    auto m = manifest_from_json(text);
    ASSERT_TRUE(m) << text << ": " << m.error().debug();
    EXPECT_EQ(m->schema, 2u);
    EXPECT_EQ(m->api_key, "");
    EXPECT_TRUE(m->tools.empty());
    EXPECT_FALSE(m->updated_at);
    EXPECT_FALSE(m->cost_cap_daily_usd);
    EXPECT_FALSE(m->default_tier);
    EXPECT_TRUE(m->tool_tier_overrides.empty());
  }
}

TEST(ManifestJson, ReadKeepsCarriedFieldsAndConvertsOffsets) {
  // A stored schema of 1 is kept and not raised to the default 2. The integer cap 3 is read as
  // 3.0, and 10:00 at offset +01:00 becomes 09:00 UTC.
  auto m = manifest_from_json(R"({"schema": 1, "api_key": "vk-x", "cost_cap_daily_usd": 3,
    "default_tier": "balanced", "updated_at": "2025-01-31T10:00:00+01:00",
    "tool_tier_overrides": {"a": "x", "a": "y"}})");
  ASSERT_TRUE(m) << m.error().debug();
  EXPECT_EQ(m->schema, 1u);
  EXPECT_EQ(m->api_key, "vk-x");
  EXPECT_EQ(m->cost_cap_daily_usd, 3.0);
  EXPECT_EQ(m->default_tier, "balanced");
  EXPECT_EQ(format_rfc3339(*m->updated_at), "2025-01-31T09:00:00Z");
  // Inside a map a repeated key is not an error: the later value wins.
  EXPECT_EQ(m->tool_tier_overrides.at("a"), "y");
}

TEST(ManifestJson, RefusalsNameTheFault) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A scalar is reported at its last character and a wrongly typed array at its opening bracket,
  // so "tools": [] gives column 11. 4294967296 is one past the largest u32, which makes it an
  // invalid value and not an invalid type. The missing backup_dir is reported at the receipt's own
  // closing brace in column 68, which counts the indentation inside the raw string.
  const Case cases[] = {
      {R"({"schema": 2, "schema": 2})", "duplicate field `schema` at line 1 column 22"},
      {R"({"tools": {"codex": {"tool": "codex", "managed_hash": "h", "config_path": "/c",
          "proxy_base": "p", "installed_at": "2025-01-31T09:04:05Z"}}})",
       "missing field `backup_dir` at line 2 column 68"},
      {R"({"schema": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"schema": 4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"api_key": null})", "invalid type: null, expected a string at line 1 column 16"},
      {R"({"tools": []})", "invalid type: sequence, expected a map at line 1 column 11"},
      {R"({"tools": {"codex": 7}})",
       "invalid type: integer `7`, expected struct InstallReceipt at line 1 column 21"},
      {R"("manifest")",
       "invalid type: string \"manifest\", expected struct Manifest at line 1 column 10"},
      // Neither the document nor a receipt is read by position.
      {"[]", "invalid type: sequence, expected struct Manifest at line 1 column 1"},
      {R"([1, "k"])", "invalid type: sequence, expected struct Manifest at line 1 column 1"},
      {R"({"tools": {"codex": ["codex", "h", "/c", "/b", "p", "2025-01-31T09:04:05Z"]}})",
       "invalid type: sequence, expected struct InstallReceipt at line 1 column 21"},
      {R"({"updated_at": "yesterday"})", "input contains invalid characters at line 1 column 26"},
      {"{} x",
       "syntax error while parsing value - invalid literal; last read: '{} x'; expected "
       "end of input at line 1 column 4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(manifest_from_json(c.text)), c.error) << c.text;
  }
}

TEST(ManifestJson, InvalidUtf8PathFailsToWrite) {
  Manifest m;
  auto r = receipt("codex");
  // The bytes 0xFF and 0xFE cannot occur in UTF-8. The whole write fails and no text is returned
  // for the other members.
  r.backup_dir = std::string("/tmp/\xff\xfe");
  m.tools.emplace("codex", r);
  auto text = manifest_to_json(m);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().display(), "json: path contains invalid UTF-8 characters");
}
