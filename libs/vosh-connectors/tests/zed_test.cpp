#include "zed.hpp"

#include <gtest/gtest.h>

#include "connector_support.hpp"
#include "json_settings_support.hpp"
#include "vosh_core/fs.hpp"
#include "vosh_core/json.hpp"
#include "wiring_support.hpp"

namespace fs = std::filesystem;
using namespace vosh_connectors;
using namespace vosh_connectors_test;
using vosh_core::InstallReceipt;
using vosh_core::ToolStatus;
using vosh_core::VoshError;

namespace {

const std::string kUrl = "http://127.0.0.1:7878/v1";
const std::string kWhole =
    "{\n"
    "  \"language_models\": {\n"
    "    \"openai\": {\n"
    "      \"api_url\": \"http://127.0.0.1:7878/v1\"\n"
    "    }\n"
    "  }\n"
    "}\n";
const std::string kBlockClosing =
    "\n  \"language_models\": {\n    \"openai\": {\n      \"api_url\": "
    "\"http://127.0.0.1:7878/v1\"\n    }\n  }\n";
const std::string kBlockFollowed =
    "\n  \"language_models\": {\n    \"openai\": {\n      \"api_url\": "
    "\"http://127.0.0.1:7878/v1\"\n    }\n  },";
const std::string kMember = "\n      \"api_url\": \"http://127.0.0.1:7878/v1\"";
const std::string kOpenai = "\n    \"openai\": {" + kMember + "\n    }";
const std::string kBom = "\xEF\xBB\xBF";

TEST(ZedScanner, StripJsonc) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{\"a\": 1, // c\n}", "{\"a\": 1 \n}"},
      {"/* a\nb */x", "  \n    x"},
      {"\"// not /* a comment\"", "\"// not /* a comment\""},
      {"[1,\n]", "[1\n]"},
      {"{\"a\": [1,],}", "{\"a\": [1]}"},
      {"\"a\\\",\",]", "\"a\\\",\"]"},
      {"/**/", "  "},
      {"/*/ */", "    "},
      {"a/*", "a"},
      {"a/*x", "a"},
      {"a/*xyz", "a  "},
      {"a // to the end", "a "},
      {"{\"a\": 1, // c\r}", "{\"a\": 1 \r}"},  // a lone CR ends the comment
      {"[1,\f]", "[1\f]"},                      // a form feed is white space here as in every scan
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(zed::strip_jsonc(in), out);
  }
}

// The text holds decoys for each search: the key inside a comment, as a string value and in a
// nested object, plus a deeper `api_url`. Searches start at offset 1, just past the root brace, so
// that root members are at the depth being searched.
TEST(ZedScanner, KeysBracesAndSpans) {
  const std::string t = R"({ /* "language_models": { */ "x": "language_models",
  "nested": {"language_models": {}},
  "language_models" : { "openai": { "deep": {"api_url": "no"}, "api_url" : "yes" } } })";
  auto key = zed::find_unquoted_key(t, 1, t.size(), "language_models");
  ASSERT_TRUE(key);
  // The returned offset is that of the key's opening quote: 17 characters of quoted key plus a
  // space and the colon make the 19 compared.
  EXPECT_EQ(t.substr(*key, 19), "\"language_models\" :");
  auto lm = zed::find_object_after_key(t, 1, t.size(), "language_models");
  ASSERT_TRUE(lm);
  auto close = zed::match_brace(t, *lm);
  ASSERT_TRUE(close);
  // The text ends in "} } }", closing openai, language_models and the root in turn, so the brace
  // for language_models is third from the end.
  EXPECT_EQ(*close, t.size() - 3);
  auto span = zed::find_openai_object_span(t);
  ASSERT_TRUE(span);
  auto value = zed::find_string_value_span(t, span->first, span->second);
  ASSERT_TRUE(value);
  // The value span is half-open and includes both quotes, which lets a replacement swap the whole
  // string token, escapes and all.
  EXPECT_EQ(t.substr(value->first, value->second - value->first), "\"yes\"");

  // The search ends when the enclosing object closes.
  EXPECT_FALSE(zed::find_unquoted_key("{\"a\": 1}, \"b\": 2", 1, 16, "b"));
  // The braces at offsets 3 and 9 sit in a string and a comment, so the match is the last one, at
  // 14.
  EXPECT_EQ(zed::match_brace("{ \"}\" /* } */ }", 0), 14u);
  // A comment that runs to the end of the text hides the brace, leaving the object unclosed. The
  // same holds for the unterminated block comment below, while "x{}" fails because offset 0 is not
  // an opening brace.
  EXPECT_FALSE(zed::match_brace("{ // }", 0));
  EXPECT_FALSE(zed::match_brace("{ /* }", 0));
  EXPECT_FALSE(zed::match_brace("x{}", 0));
  EXPECT_FALSE(zed::find_openai_object_span("/ {}"));
  EXPECT_FALSE(zed::find_openai_object_span("// c"));
}

TEST(ZedSplice, Cases) {
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"missing file", "", kWhole},
      {"blank file", " \n\t\u00a0\n", kWhole},
      {"empty object", "{}", "{" + kBlockClosing + "}"},
      {"root with members", "{\n  \"theme\": \"One\", // mine\n  \"x\": [1,],\n}\n",
       "{" + kBlockFollowed + "\n  \"theme\": \"One\", // mine\n  \"x\": [1,],\n}\n"},
      {"comment before the closing brace", "{ /* c */ }", "{" + kBlockFollowed + " /* c */ }"},
      {"value replaced in place",
       "{\"language_models\": {\"openai\": {\"api_url\": \"http://old\\\"q\", // up\n \"v\": 1}}}",
       "{\"language_models\": {\"openai\": {\"api_url\": \"" + kUrl + "\", // up\n \"v\": 1}}}"},
      {"empty openai", "{\"language_models\": {\"openai\": {}}}",
       "{\"language_models\": {\"openai\": {" + kMember + "\n    }}}"},
      {"openai with members", "{\"language_models\": {\"openai\": {\"v\": 1}}}",
       "{\"language_models\": {\"openai\": {" + kMember + ",\"v\": 1}}}"},
      {"api_url deeper than openai's members",
       "{\"language_models\": {\"openai\": {\"m\": {\"api_url\": \"deep\"}}}}",
       "{\"language_models\": {\"openai\": {" + kMember + ",\"m\": {\"api_url\": \"deep\"}}}}"},
      {"empty language_models", "{\"language_models\": { }}",
       "{\"language_models\": {" + kOpenai + "\n   }}"},
      {"language_models with members", "{\"language_models\": {\"other\": {}}}",
       "{\"language_models\": {" + kOpenai + ",\"other\": {}}}"},
      {"names in comments and values are not members",
       "// \"language_models\": {\n{\"a\": \"language_models\", /* \"openai\" */ \"b\": 2}",
       "// \"language_models\": {\n{" + kBlockFollowed +
           "\"a\": \"language_models\", /* \"openai\" */ \"b\": 2}"},
      {"nested language_models is not the root's", "{\"n\": {\"language_models\": {}}}",
       "{" + kBlockFollowed + "\"n\": {\"language_models\": {}}}"},
      {"comments only", "// nothing yet\n", kWhole},
      {"bare value", "42", kWhole},
      {"array root: its first object", "[{}]", "[{" + kBlockClosing + "}]"},
      // A leading byte-order mark stays; the root after it is edited.
      {"mark, then an empty object", kBom + "{}", kBom + "{" + kBlockClosing + "}"},
      {"mark, then blank", kBom + "\n", kBom + kWhole},
      {"mark, then comments only", kBom + "// c\n", kBom + kWhole},
      {"mark, then the value replaced in place",
       kBom + "{\"language_models\": {\"openai\": {\"api_url\": \"old\"}}}",
       kBom + "{\"language_models\": {\"openai\": {\"api_url\": \"" + kUrl + "\"}}}"},
      {"mark, then language_models with members", kBom + "{\"language_models\": {\"a\": {}}}",
       kBom + "{\"language_models\": {" + kOpenai + ",\"a\": {}}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = zed::splice_api_url("settings.json", c.before, kUrl);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.after);
    // What comes out is valid JSONC and reads back the URL.
    auto doc = vosh_core::parse_json(zed::strip_jsonc(*r));
    ASSERT_TRUE(doc) << *r;
    if (doc->is_object()) {
      EXPECT_EQ((*doc)["language_models"]["openai"]["api_url"], kUrl) << *r;
    }
  }
}

TEST(ZedSplice, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"a\": 1 \"b\": 2}", "zed settings.json is not valid JSONC: "},
      {"{a: 1}", "zed settings.json is not valid JSONC: "},
      {"{\"a\": 1,,}", "zed settings.json is not valid JSONC: "},
      // Zed reads past one byte-order mark, not two.
      {kBom + kBom + "{}", "zed settings.json is not valid JSONC: "},
      {kBom + "{\"language_models\": 1}", "zed settings `language_models` must be an object"},
      // The validating reader takes no form feed between tokens, comma or not.
      {"{\"a\": 1,\f}", "zed settings.json is not valid JSONC: "},
      {"{\"language_models\"\f: {}}", "zed settings.json is not valid JSONC: "},
      {"{\"language_models\": \"x\"}", "zed settings `language_models` must be an object"},
      {"{\"language_models\": {\"openai\": []}}",
       "zed settings `language_models.openai` must be an object"},
      {"{\"language_models\": {\"openai\": {\"api_url\": null}}}",
       "zed settings `language_models.openai.api_url` must be a string"},
      // A comment before the colon hides no member.
      {"{\"language_models\" // c\n : \"x\"}", "zed settings `language_models` must be an object"},
      {"{\"language_models\": {\"openai\" /* c */ : []}}",
       "zed settings `language_models.openai` must be an object"},
      {"{\"language_models\": {\"openai\": {\"api_url\" /* c */ : null}}}",
       "zed settings `language_models.openai.api_url` must be a string"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto r = zed::splice_api_url("/h/settings.json", text, kUrl);
    ASSERT_FALSE(r);
    const auto* e = r.error().get<VoshError::ConfigParse>();
    ASSERT_NE(e, nullptr) << r.error().debug();
    EXPECT_EQ(e->path, "/h/settings.json");
    EXPECT_TRUE(e->message.starts_with(message)) << e->message;
    EXPECT_GT(e->message.size(), message.size() - 1);
  }
}

// ---------------------------------------------------------------------------

class ZedTest : public TempHome {
 protected:
  fs::path settings() const { return home_ / ".config" / "zed" / "settings.json"; }
  ZedConnector connector_;
};

// Mixes line and block comments, trailing commas and a second provider, so a rewrite through a
// JSON parser would be noticed. Both providers have a `version` member, but just the one in openai
// is followed directly by a comma, which a later edit relies on.
const std::string kRealistic = R"(// Zed settings
//
// Every member here is the user's own.
{
  "theme": "One Dark",
  /* fonts */
  "buffer_font_size": 15,
  "language_models": {
    "anthropic": { "version": "1" },
    "openai": {
      "version": "1",
      "api_url": "https://api.openai.example/v1", // upstream
    },
  },
  "vim_mode": true,
}
)";

// With no file beforehand there is nothing to restore, so uninstall has to delete the file that
// install created. The receipt outlives it, and status with that receipt then reports
// Disconnected.
TEST_F(ZedTest, MissingFileInstallsTheWholeDocumentAndUninstallRemovesIt) {
  EXPECT_EQ(connector_.config_paths(), std::vector<fs::path>{settings()});
  auto store = store_in(home_);
  const InstallReceipt r = install_recorded(connector_, store);
  EXPECT_EQ(slurp(settings()), kWhole);
  EXPECT_EQ(r.tool.str(), "zed");
  EXPECT_EQ(r.config_path, settings());
  EXPECT_EQ(r.proxy_base, kUrl);
  // The hash covers the member's dotted path, an equals sign and the URL, not the file's bytes.
  // Edits elsewhere in the settings therefore do not change it.
  EXPECT_EQ(r.managed_hash,
            vosh_core::sha256_hex("language_models.openai.api_url=http://127.0.0.1:7878/v1"));
  EXPECT_EQ(r.managed_hash, ZedConnector::managed_block_hash(kUrl));
  EXPECT_EQ(r.backup_dir, home_ / ".vosh" / "backups" / "zed");
  EXPECT_EQ(status_of(connector_, r), ToolStatus::Routed);
  uninstall_recorded(connector_, store, r);
  EXPECT_FALSE(exists_nofollow(settings()));
  EXPECT_EQ(status_of(connector_, r), ToolStatus::Disconnected);
}

TEST_F(ZedTest, RealisticSettingsChangeOnlyTheUrl) {
  put(settings(), kRealistic);
  auto store = store_in(home_);
  const InstallReceipt r = install_recorded(connector_, store);
  std::string want = kRealistic;
  // 29 is the length of the old URL; the comment after it and the trailing comma have to survive.
  want.replace(want.find("https://api.openai.example/v1"), 29, kUrl);
  EXPECT_EQ(slurp(settings()), want);
  EXPECT_EQ(status_of(connector_, r), ToolStatus::Routed);

  // Each step overwrites the file and asks for the status with the same receipt. A different
  // string at `api_url` is drift, while a missing or non-string one means the tool is
  // disconnected.
  struct Step {
    const char* name;
    std::string text;
    ToolStatus want;
  };
  std::string other_member = want;
  // The first match of "1" with a comma is openai's `version`, since anthropic's is followed by a
  // space and a brace. The edit thus lands right beside the managed member.
  other_member.replace(other_member.find("\"1\","), 4, "\"2\",");
  std::string moved = want;
  moved.replace(moved.find(kUrl), kUrl.size(), "http://127.0.0.1:9/v1");
  std::string removed = want;
  // Erases the whole `api_url` line: the distance from its indent to the comment, plus 12 for the
  // eleven characters of "// upstream" and the newline. Offsets taken from `want` fit because
  // `removed` is still an identical copy.
  removed.erase(removed.find("      \"api_url\""),
                want.find("// upstream") - want.find("      \"api_url\"") + 12);
  const Step steps[] = {
      {"another member edited", other_member, ToolStatus::Routed},
      {"url edited", moved, ToolStatus::Drifted},
      {"url removed", removed, ToolStatus::Disconnected},
      {"url not a string", "{\"language_models\": {\"openai\": {\"api_url\": 1}}}",
       ToolStatus::Disconnected},
      {"emptied", "", ToolStatus::Disconnected},
      {"comments only", "// gone\n/* all */", ToolStatus::Disconnected},
      {"root an array", "[1, 2,]", ToolStatus::Disconnected},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    put(settings(), s.text);
    EXPECT_EQ(status_of(connector_, r), s.want);
  }

  // An invalid file is an error carrying the reader's message alone.
  put(settings(), "{\"a\": 1 \"b\": 2}");
  auto bad = connector_.status(r);
  ASSERT_FALSE(bad);
  const auto* e = bad.error().get<VoshError::ConfigParse>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->path, settings());
  EXPECT_FALSE(e->message.starts_with("zed settings.json")) << e->message;
  // The byte 0xff is not valid UTF-8, which is reported as an Io error rather than as a parse
  // error.
  put(settings(), "{\"a\": \"\xff\"}");
  EXPECT_EQ(connector_.status(r).error().kind(), VoshError::Kind::Io);

  // A reconnect keeps the first snapshot.
  put(settings(), want);
  const InstallReceipt again = install_recorded(connector_, store);
  EXPECT_EQ(again.backup_dir, r.backup_dir);
  uninstall_recorded(connector_, store, again);
  // The file already held the proxy URL when it was connected again. A fresh snapshot at that
  // point would have brought back `want` here instead of the user's original.
  EXPECT_EQ(slurp(settings()), kRealistic);
}

// The unquoted key makes the text invalid JSONC, so install fails before writing and the file
// keeps its bytes.
TEST_F(ZedTest, InvalidFileIsLeftAlone) {
  const std::string text = "{\n  theme: \"One\"\n}\n";
  put(settings(), text);
  auto store = store_in(home_);
  auto r = connector_.install(kConfig, store);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("config parse error in " +
                                              vosh_core::display_path(settings()) +
                                              ": zed settings.json is not valid JSONC: "))
      << r.error().display();
  EXPECT_EQ(slurp(settings()), text);
}

// A url inserted above a member that is no string would lose to it when Zed
// reads the file: the install would succeed while the tool is not wired.
TEST_F(ZedTest, AnApiUrlThatIsNoStringIsRefusedAndLeftAlone) {
  // Null, a number and an object all count as a present member, so none of them may be treated as
  // an absent `api_url`.
  for (const char* value : {"null", "7", "{\"x\": 1}"}) {
    SCOPED_TRACE(value);
    const std::string text = std::string("{\"language_models\": {\"openai\": {\"api_url\": ") +
                             value + ", \"v\": 1}}}\n";
    put(settings(), text);
    auto store = store_in(home_);
    auto r = connector_.install(kConfig, store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "config parse error in " + vosh_core::display_path(settings()) +
                  ": zed settings `language_models.openai.api_url` must be a string");
    EXPECT_EQ(slurp(settings()), text);
  }
}

// Zed reads past a leading byte-order mark; the edit finds the user's
// `language_models` behind it instead of adding a second one, and keeps the mark.
TEST_F(ZedTest, SettingsBehindAByteOrderMarkAreWiredInPlace) {
  const std::string original =
      kBom +
      "{\"language_models\": {\"anthropic\": {\"version\": \"1\"}}, \"theme\": \"One Dark\"}";
  put(settings(), original);
  auto store = store_in(home_);
  const InstallReceipt r = install_recorded(connector_, store);
  const std::string wired = slurp(settings());
  EXPECT_EQ(wired, kBom + "{\"language_models\": {" + kOpenai +
                       ",\"anthropic\": {\"version\": \"1\"}}, \"theme\": \"One Dark\"}");
  auto doc = vosh_core::parse_json(zed::strip_jsonc(wired));
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, nlohmann::json::parse(R"({"language_models": {"anthropic": {"version": "1"},
      "openai": {"api_url": "http://127.0.0.1:7878/v1"}}, "theme": "One Dark"})"));
  EXPECT_EQ(status_of(connector_, r), ToolStatus::Routed);

  install_recorded(connector_, store);
  EXPECT_EQ(slurp(settings()), wired);
  uninstall_recorded(connector_, store, r);
  EXPECT_EQ(slurp(settings()), original);

  // A mark with nothing after it reads as an empty file.
  put(settings(), kBom);
  EXPECT_EQ(status_of(connector_, r), ToolStatus::Disconnected);
}

// A comment before each key, between it and its colon, between the colon
// and the value, and after the value.
constexpr std::string_view kCommentSlots = R"(// Zed settings
{
  "theme": "One Dark",
  <LanguageModelsBeforeKey>"language_models"<LanguageModelsKeyColon>:<LanguageModelsColonValue> {
    <OpenaiBeforeKey>"openai"<OpenaiKeyColon>:<OpenaiColonValue> {
      <ApiUrlBeforeKey>"api_url"<ApiUrlKeyColon>:<ApiUrlColonValue> "https://old.example/v1"<ApiUrlAfterValue>,
      "available_models": [{ "name": "gpt-4o", "max_tokens": 128000 }]
    }<OpenaiAfterValue>,
    "anthropic": { "version": "0" }
  }<LanguageModelsAfterValue>,
  "vim_mode": false,
}
)";

// Adds a parameter to the fixture, so each comment placement runs with its own temporary home and
// connector.
class ZedCommentPlacement : public ZedTest,
                            public ::testing::WithParamInterface<CommentPlacement> {};

// Wiring has to find the existing members whatever comments surround them, and uninstall has to
// give back the original byte for byte.
TEST_P(ZedCommentPlacement, WiresInPlaceAndDisconnectRestores) {
  const std::string& original = GetParam().text;
  put(settings(), original);
  auto store = store_in(home_);
  const InstallReceipt r = install_recorded(connector_, store);
  expect_wired_in_place(original, slurp(settings()), "",
                        {{"language_models", {{"openai", {{"api_url", kUrl}}}}}});
  EXPECT_EQ(status_of(connector_, r), ToolStatus::Routed);
  uninstall_recorded(connector_, store, r);
  EXPECT_EQ(slurp(settings()), original);
}

INSTANTIATE_TEST_SUITE_P(Placements, ZedCommentPlacement,
                         ::testing::ValuesIn(comment_placements(kCommentSlots)),
                         [](const auto& info) { return info.param.name; });

// Neither a file named zed in the bin directory nor settings under the xdg directory counts as the
// tool being present. Without a receipt, status tells the two states apart: Orphaned while the
// settings file is missing, Unconfigured once it exists.
TEST_F(ZedTest, DetectOnlyByTheSettingsFile) {
  put(home_ / "bin" / "zed", "");
  path_var_.set((home_ / "bin").string());
  xdg_var_.set((home_ / "xdg").string());
  put(home_ / "xdg" / "zed" / "settings.json", "{}");
  EXPECT_EQ(connector_.detect().value(), std::nullopt);
  EXPECT_EQ(connector_.status(std::nullopt), ToolStatus::Orphaned);

  put(settings(), "{}");
  auto d = connector_.detect().value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id.str(), "zed");
  EXPECT_EQ(d->name, "Zed");
  EXPECT_EQ(d->version, std::nullopt);
  EXPECT_EQ(d->config_path, settings());
  EXPECT_TRUE(d->extra_paths.empty());
  EXPECT_EQ(connector_.status(std::nullopt), ToolStatus::Unconfigured);
}

}  // namespace
