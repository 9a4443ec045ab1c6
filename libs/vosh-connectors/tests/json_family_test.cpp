/*
 * Checks the shared steps for editing a tool's JSON settings, first on text in memory and then on
 * files in a temporary home. The text path is parse, fetch or create a member, edit it in place,
 * render. The file path wraps it: install_file snapshots the file, rewrites it and returns a
 * receipt, json_status judges the file by that receipt, and restore_file brings the old bytes
 * back. A later install learns of an earlier one through the receipt in the store's manifest,
 * which these tests fill in themselves.
 */
#include "json_family.hpp"

#include <gtest/gtest.h>

#include "claude_code.hpp"
#include "connector_support.hpp"
#include "vosh_core/fs.hpp"

namespace fs = std::filesystem;
namespace jf = vosh_connectors::json_family;
using namespace vosh_connectors_test;
using nlohmann::json;
using vosh_core::InstallReceipt;
using vosh_core::Result;
using vosh_core::ToolId;
using vosh_core::ToolStatus;
using vosh_core::VoshError;

namespace {

// Serves only as the path named in errors; the JsonRewrite tests pass their text directly.
const fs::path kPath = "/cfg/tool.json";

// Parses and renders without an edit: what an install does to the members
// it does not own.
std::string round_trip(std::string_view text) {
  auto doc = jf::parse_root_object(kPath, text, "root must be an object");
  EXPECT_TRUE(doc) << doc.error().display();
  // EXPECT_TRUE records a failure but goes on, so this return keeps a failed result from being
  // dereferenced below.
  if (!doc) return {};
  auto out = jf::render(*doc);
  EXPECT_TRUE(out) << out.error().display();
  return out ? *out : std::string();
}

TEST(JsonRewrite, RendersSortedTwoSpaceFormWithOneNewline) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view out;
  };
  // Members are ordered by the bytes of their names: "Z" (0x5A), "a" (0x61), "b" (0x62), then "é",
  // whose first UTF-8 byte is 0xC3. An integer -0 must stay "-0", distinct from both "0" and
  // "-0.0".
  const Case cases[] = {
      {"empty", "", "{}\n"},
      {"blank", " \n\t\r\n ", "{}\n"},
      {"nested, sorted by bytes",
       R"({"b":1,"a":{"d":[1,{"y":null,"x":true}],"c":{}},"é":"/x","Z":[]})",
       "{\n"
       "  \"Z\": [],\n"
       "  \"a\": {\n"
       "    \"c\": {},\n"
       "    \"d\": [\n"
       "      1,\n"
       "      {\n"
       "        \"x\": true,\n"
       "        \"y\": null\n"
       "      }\n"
       "    ]\n"
       "  },\n"
       "  \"b\": 1,\n"
       "  \"é\": \"/x\"\n"
       "}\n"},
      {"escapes only where required", R"({"s":"q\"b\\\u0001\u001F\b\f\n\r\t\/é\u00e9"})",
       "{\n  \"s\": \"q\\\"b\\\\\\u0001\\u001f\\b\\f\\n\\r\\t/éé\"\n}\n"},
      {"numbers", R"({"u":18446744073709551615,"n":-9223372036854775808,"e":1.5e3,"f":0.1})",
       "{\n  \"e\": 1500.0,\n  \"f\": 0.1,\n  \"n\": -9223372036854775808,\n"
       "  \"u\": 18446744073709551615\n}\n"},
      {"a negative zero keeps its sign", R"({"a":-0,"b":0,"c":-0.0,"d":[-0,-1]})",
       "{\n  \"a\": -0,\n  \"b\": 0,\n  \"c\": -0.0,\n  \"d\": [\n    -0,\n    -1\n  ]\n}\n"},
      {"duplicate keys keep the last", R"({"a":1,"a":{"b":2}})",
       "{\n  \"a\": {\n    \"b\": 2\n  }\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(round_trip(c.in), c.out);
  }
}

TEST(JsonRewrite, ReaderRefusalsAreConfigParseOnThePath) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Comments and trailing commas, which the JSON5 reader takes, are refused here: rendering could
  // not put a comment back, so an install would lose it.
  const std::string_view cases[] = {
      "// settings\n{}", "{\"a\": 1 /* note */}", "{\"a\": 1,}", "{\"a\": [1, 2,]}", "{\"a\": ",
      "{} {}",           "{\"big\": 1e400}",      deep,
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(text.substr(0, 20));
    auto doc = jf::parse_document(kPath, text);
    ASSERT_FALSE(doc);
    const auto* e = doc.error().get<VoshError::ConfigParse>();
    ASSERT_NE(e, nullptr) << doc.error().debug();
    EXPECT_EQ(e->path, kPath);
    EXPECT_FALSE(e->message.empty());
    // The message is shown to users, so the JSON library's own exception tag must not be in it.
    EXPECT_EQ(e->message.find("[json.exception"), std::string::npos);
  }
}

TEST(JsonRewrite, RootAndMemberShapes) {
  // A literal null is refused like any other root that is no object, although a blank text counts
  // as "{}".
  for (std::string_view text : {"[]", "3", "\"s\"", "null"}) {
    auto doc = jf::parse_root_object(kPath, text, "tool root must be an object");
    ASSERT_FALSE(doc) << text;
    EXPECT_EQ(doc.error().display(),
              "config parse error in /cfg/tool.json: tool root must be an object");
  }
  // A blank text reaches the reader only when asked to.
  EXPECT_FALSE(jf::parse_document(kPath, "  ", false));

  json root = json::parse(R"({"keep":{"x":1},"str":"s","arr":[1]})");
  // The result holds a pointer into root, so edits made through it land in the document itself. An
  // existing member is handed out unchanged; a missing one is first added empty, as the comparison
  // of root below shows for "new" and "list".
  auto keep = jf::ensure_object(root, "keep", kPath, "`keep` must be an object");
  ASSERT_TRUE(keep);
  EXPECT_EQ(**keep, json::parse(R"({"x":1})"));
  auto fresh = jf::ensure_object(root, "new", kPath, "`new` must be an object");
  ASSERT_TRUE(fresh);
  (**fresh)["k"] = "v";
  auto list = jf::ensure_array(root, "list", kPath, "`list` must be an array");
  ASSERT_TRUE(list);
  (*list)->push_back(2);
  EXPECT_EQ(root,
            json::parse(R"({"keep":{"x":1},"str":"s","arr":[1],"new":{"k":"v"},"list":[2]})"));

  auto bad_obj = jf::ensure_object(root, "arr", kPath, "tool `arr` must be an object");
  ASSERT_FALSE(bad_obj);
  EXPECT_EQ(bad_obj.error().display(),
            "config parse error in /cfg/tool.json: tool `arr` must be an object");
  auto bad_arr = jf::ensure_array(root, "str", kPath, "tool `str` must be an array");
  ASSERT_FALSE(bad_arr);
  EXPECT_EQ(bad_arr.error().display(),
            "config parse error in /cfg/tool.json: tool `str` must be an array");
}

TEST(JsonRewrite, TextThatIsNotUtf8CannotBeRendered) {
  json root = json::object();
  // The byte 0xFF occurs nowhere in valid UTF-8. Such a string can be set in memory, so the
  // failure has to come from render, as an error and not an exception.
  root["key"] = std::string("ab\xff");
  auto out = jf::render(root);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), VoshError::Kind::Json);
}

TEST(JsonRewrite, StringAtFollowsObjectsOnly) {
  const json root = json::parse(R"({"a":{"b":"x","n":1,"arr":["y"]},"s":""})");
  EXPECT_EQ(jf::string_at(root, {"a", "b"}), "x");
  // An empty string is a value that was found; nullopt stands for a missing member, a value that
  // is no string, or a step through something other than an object. So "0" does not index an
  // array.
  EXPECT_EQ(jf::string_at(root, {"s"}), "");
  EXPECT_EQ(jf::string_at(root, {"a", "n"}), std::nullopt);
  EXPECT_EQ(jf::string_at(root, {"a", "arr", "0"}), std::nullopt);
  EXPECT_EQ(jf::string_at(root, {"a", "missing"}), std::nullopt);
  EXPECT_EQ(jf::string_at(json::array({"x"}), {"a"}), std::nullopt);
}

// ---------------------------------------------------------------------------

class SharedStepsTest : public TempHome {
 protected:
  void SetUp() override {
    // Has to run first, since path_ is built from home_. The ".tool" directory is not created
    // here.
    TempHome::SetUp();
    path_ = home_ / ".tool" / "settings.json";
  }

  // An install that sets {"tool": {"base": base}}.
  jf::FileInstall spec(const fs::path& path, std::string base = "http://127.0.0.1:1/v1") {
    jf::FileInstall s;
    s.tool = ToolId("tool");
    s.path = path;
    s.cannot_resolve = "cannot resolve tool config path";
    s.proxy_base = base;
    // The receipt's managed_hash is the SHA-256 of this text, not of the file's bytes, so edits to
    // other members do not change it.
    s.canonical = "tool.base=" + base;
    // The callback runs later, inside install_file, so it holds its own copy of base. An error
    // from ensure_object ends the rewrite before the file is written.
    s.rewrite = jf::json_rewrite(
        "tool config root must be an object",
        [base](json& root, const fs::path& p) -> Result<void> {
          VOSH_TRY(own, jf::ensure_object(root, "tool", p, "tool config `tool` must be an object"));
          (*own)["base"] = base;
          return {};
        });
    return s;
  }
  void put_receipt(const fs::path& config_path) {
    InstallReceipt r;
    r.tool = ToolId("tool");
    r.config_path = config_path;
    // Differs from the "/backups/tool" of a first install, which shows whether an install kept the
    // directory of the earlier receipt.
    r.backup_dir = "/first/backups";
    store_.manifest.tools["tool"] = r;
  }
  fs::path path_;
  FakeStore store_;
};

TEST_F(SharedStepsTest, FirstInstallSnapshotsThenReinstallDoesNot) {
  put(path_, "{\"user\": 1}");
  auto first = jf::install_file(spec(path_), store_);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(store_.snapshots_taken, std::vector<fs::path>{path_});
  EXPECT_EQ(first->backup_dir, fs::path("/backups/tool"));
  EXPECT_EQ(first->config_path, path_);
  EXPECT_EQ(first->managed_hash, vosh_core::sha256_hex("tool.base=http://127.0.0.1:1/v1"));
  EXPECT_EQ(slurp(path_),
            "{\n  \"tool\": {\n    \"base\": \"http://127.0.0.1:1/v1\"\n  },\n"
            "  \"user\": 1\n}\n");

  // With this receipt for the same path in the manifest, the second install takes no snapshot. A
  // new one would hold the already edited file, and the restore below could not bring back the
  // user's bytes.
  store_.manifest.tools["tool"] = *first;
  auto again = jf::install_file(spec(path_, "http://127.0.0.1:2/v1"), store_);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(store_.snapshots_taken.size(), 1u);
  EXPECT_EQ(again->backup_dir, first->backup_dir);
  ASSERT_TRUE(jf::restore_file(ToolId("tool"), *again, store_));
  EXPECT_EQ(slurp(path_), "{\"user\": 1}");
}

TEST_F(SharedStepsTest, MovedPathIsSnapshottedBeforeItIsWritten) {
  // The receipt was written for a file elsewhere (an environment variable
  // changed since); the file at the new location must still be restorable.
  put_receipt(home_ / ".old" / "settings.json");
  put(path_, "{\"mine\": true}\n");
  auto r = jf::install_file(spec(path_), store_);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(store_.snapshots_taken, std::vector<fs::path>{path_});
  // The new snapshot goes with the old backup directory: the receipt keeps "/first/backups" while
  // its config_path moves to the new file.
  EXPECT_EQ(r->backup_dir, fs::path("/first/backups"));
  EXPECT_EQ(r->config_path, path_);
  ASSERT_TRUE(jf::restore_file(ToolId("tool"), *r, store_));
  EXPECT_EQ(slurp(path_), "{\"mine\": true}\n");
}

TEST_F(SharedStepsTest, FailuresBeforeTheWriteLeaveTheFileAlone) {
  struct Case {
    const char* name;
    std::string bytes;
    VoshError::Kind kind;
    std::string display;  // empty: not compared
  };
  const std::string shown = vosh_core::display_path(path_);
  // Each row fails after the snapshot but before the write. In the last one 0xC3 opens a two-byte
  // sequence that 0x28 cannot continue, and this counts as Io, not ConfigParse.
  const Case cases[] = {
      {"comment", "{\n  // mine\n  \"a\": 1\n}\n", VoshError::Kind::ConfigParse, ""},
      {"root array", "[1]", VoshError::Kind::ConfigParse,
       "config parse error in " + shown + ": tool config root must be an object"},
      {"member of another type", "{\"tool\": [1]}", VoshError::Kind::ConfigParse,
       "config parse error in " + shown + ": tool config `tool` must be an object"},
      {"not UTF-8", "{\"a\": \"\xc3\x28\"}", VoshError::Kind::Io, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store per row, so the list of snapshots holds just the one from this row.
    store_ = FakeStore{};
    put(path_, c.bytes);
    auto r = jf::install_file(spec(path_), store_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug();
    if (!c.display.empty()) {
      EXPECT_EQ(r.error().display(), c.display);
    }
    EXPECT_EQ(slurp(path_), c.bytes);
    // The first install's snapshot stays; the next install takes a new one.
    EXPECT_EQ(store_.snapshots_taken, std::vector<fs::path>{path_});
  }
}

TEST_F(SharedStepsTest, UnresolvedPathFailsBeforeAnythingIsTouched) {
  auto s = spec(path_);
  s.path.reset();
  auto r = jf::install_file(std::move(s), store_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "cannot resolve tool config path");
  EXPECT_TRUE(store_.snapshots_taken.empty());
  // Not even the parent directory may have been made.
  EXPECT_FALSE(exists_nofollow(path_.parent_path()));
}

TEST_F(SharedStepsTest, BlankFileRuleOfStatus) {
  const vosh_connectors::ClaudeCodeConnector any;  // only consulted without a receipt
  InstallReceipt r;
  r.tool = ToolId("tool");
  r.config_path = path_;
  r.managed_hash = vosh_core::sha256_hex("x");
  // Yields the canonical text whose hash is compared with managed_hash: {"v": "x"} gives "x", the
  // hash matches, and the status is Routed.
  auto canonical_of = [](const json& root) { return jf::string_at(root, {"v"}); };
  put(path_, " \n");
  auto gone = jf::json_status(any, r, jf::BlankFile::Disconnected, canonical_of);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, ToolStatus::Disconnected);
  // Same file and receipt as above; the blank-file rule alone turns the answer into an error.
  auto refused = jf::json_status(any, r, jf::BlankFile::ParseError, canonical_of);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VoshError::Kind::ConfigParse);

  put(path_, "{\"v\": \"x\"}");
  EXPECT_EQ(jf::json_status(any, r, jf::BlankFile::Disconnected, canonical_of), ToolStatus::Routed);
  // A root array parses, but string_at finds nothing in it, so the status is Disconnected and not
  // an error.
  put(path_, "[\"x\"]");
  EXPECT_EQ(jf::json_status(any, r, jf::BlankFile::Disconnected, canonical_of),
            ToolStatus::Disconnected);
}

}  // namespace
