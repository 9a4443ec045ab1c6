/*
 * Pins the JSON text of tool descriptors and install receipts, the words for each tool status, and
 * what the receipt reader accepts or refuses. The receipt tests compare against one builder in
 * which only the time varies, so a difference points at the time or at the field layout. Output is
 * compared as whole strings, which makes field order, null and the empty array part of what is
 * fixed here.
 */
#include <gtest/gtest.h>

#include "vosh_core/records.hpp"

using namespace vosh_core;

namespace {

InstallReceipt receipt(UtcTime installed_at) {
  return InstallReceipt{ToolId("codex"),         "h",
                        "/h/.codex/config.toml", "/h/.vosh/backups/codex",
                        "http://127.0.0.1:7878", installed_at};
}

const UtcTime kSecond = *parse_rfc3339("2025-01-31T09:04:05Z");

}  // namespace

TEST(Records, ToolStatusTexts) {
  // The order must follow the enumerator values, because the loop casts the indexes 0 to 4
  // straight to ToolStatus.
  const char* texts[] = {"unconfigured", "routed", "drifted", "disconnected", "orphaned"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(to_string(static_cast<ToolStatus>(i)), texts[i]);
}

TEST(Records, DescriptorJson) {
  ToolDescriptor d{ToolId("aider"), "Aider", std::nullopt, "/h/.aider.conf.yml", {}};
  EXPECT_EQ(to_json_compact(d).value(),
            R"({"id":"aider","name":"Aider","version":null,"config_path":"/h/.aider.conf.yml",)"
            R"("extra_paths":[]})");
  d.version = "0.80.1";
  d.extra_paths = {"/h/.env", "/h/.bashrc"};
  EXPECT_EQ(to_json_compact(d).value(),
            R"({"id":"aider","name":"Aider","version":"0.80.1","config_path":"/h/.aider.conf.yml",)"
            R"("extra_paths":["/h/.env","/h/.bashrc"]})");
  // 0x80 is a UTF-8 continuation byte with no lead byte before it, so this path cannot be written
  // as a JSON string.
  d.extra_paths.push_back(std::string("/h/\x80"));
  std::string out = "[";
  auto r = write_json(out, d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "json: path contains invalid UTF-8 characters");
  // The buffer must still hold just the bracket put there before the call: a failed write leaves
  // no half-written object behind.
  EXPECT_EQ(out, "[");
}

TEST(Records, ReceiptJsonRoundTrip) {
  using namespace std::chrono_literals;
  const std::pair<UtcTime, const char*> times[] = {
      {kSecond, "2025-01-31T09:04:05Z"},
      {kSecond + 120ms, "2025-01-31T09:04:05.120Z"},
      {kSecond + 1ns, "2025-01-31T09:04:05.000000001Z"},
  };
  for (const auto& [t, text] : times) {
    const std::string json = to_json_compact(receipt(t)).value();
    EXPECT_EQ(json, std::string(R"({"tool":"codex","managed_hash":"h",)"
                                R"("config_path":"/h/.codex/config.toml",)"
                                R"("backup_dir":"/h/.vosh/backups/codex",)"
                                R"("proxy_base":"http://127.0.0.1:7878","installed_at":")") +
                        text + "\"}");
    EXPECT_EQ(receipt_from_json(json).value(), receipt(t));
  }
}

TEST(Records, ReceiptReading) {
  // 10:00:00 at +01:00 is 09:00:00 UTC. The unknown "extra" field, nested values included, must
  // not make the reading fail.
  auto shifted = receipt_from_json(
      R"({"tool":"codex","managed_hash":"h","config_path":"/h/.codex/config.toml",
          "backup_dir":"/h/.vosh/backups/codex","proxy_base":"http://127.0.0.1:7878",
          "installed_at":"2025-01-31T10:00:00+01:00","extra":{"x":[1]}})");
  ASSERT_TRUE(shifted) << shifted.error().debug();
  EXPECT_EQ(format_rfc3339(shifted->installed_at), "2025-01-31T09:00:00Z");

  auto missing = receipt_from_json(
      R"({"tool":"codex","managed_hash":"h","config_path":"/c","backup_dir":"/b",)"
      R"("installed_at":"2025-01-31T10:00:00Z"})");
  ASSERT_FALSE(missing);
  // The missing field is reported where the object ends: the closing brace is character 110, after
  // 72 characters in the first literal and 38 in the second.
  EXPECT_EQ(missing.error().display(), "json: missing field `proxy_base` at line 1 column 110");
}
