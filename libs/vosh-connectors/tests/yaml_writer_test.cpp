/*
 * Checks the YAML reader and writer that connectors use to rewrite a user's file without changing
 * its data. Text is parsed to a value tree, rendered, compared with an exact expected text and
 * parsed again, so that both layout and types are pinned. Layout, comments and quoting style may
 * change on the way, but values, types, tags and order may not. Input that could not be written
 * back faithfully has to be refused while parsing.
 */
#include "formats/yaml_writer.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

namespace yaml = vosh_connectors::yaml;
using namespace std::string_literals;
using yaml::Value;

namespace {

// Same data: kinds, tags, scalar texts and whether each scalar reads as a
// string. Layout and quoting style may differ.
::testing::AssertionResult same_data(const Value& a, const Value& b, const std::string& at = "$") {
  // `at` grows during the recursion, so a failure names its place, for example
  // `$.apis.openai.models[1]`.
  if (a.kind() != b.kind()) return ::testing::AssertionFailure() << at << ": kind differs";
  if (a.tag() != b.tag()) return ::testing::AssertionFailure() << at << ": tag differs";
  // Text alone cannot tell `"123"` from `123`; whether as_string holds a value does.
  if (a.is_scalar() &&
      (a.text() != b.text() || a.as_string().has_value() != b.as_string().has_value())) {
    return ::testing::AssertionFailure() << at << ": scalar " << a.text() << " vs " << b.text();
  }
  // Both lists are asked for on nodes of whatever kind; the equal sizes checked here keep the
  // indexing in the loops below in range.
  if (a.items().size() != b.items().size() || a.entries().size() != b.entries().size()) {
    return ::testing::AssertionFailure() << at << ": size differs";
  }
  for (std::size_t i = 0; i < a.items().size(); ++i) {
    auto r = same_data(a.items()[i], b.items()[i], at + "[" + std::to_string(i) + "]");
    if (!r) return r;
  }
  // Entries are compared by position, so a changed key order counts as a difference.
  for (std::size_t i = 0; i < a.entries().size(); ++i) {
    auto r = same_data(a.entries()[i].first, b.entries()[i].first, at + ".key");
    if (!r) return r;
    r = same_data(a.entries()[i].second, b.entries()[i].second,
                  at + "." + a.entries()[i].first.text());
    if (!r) return r;
  }
  return ::testing::AssertionSuccess();
}

std::string render_ok(const Value& v) {
  auto out = yaml::render(v);
  // EXPECT is used because gtest's ASSERT macros need a function returning void. After a failure
  // the caller goes on with an empty string.
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().display());
  return out.value_or("");
}

Value parse_ok(std::string_view text) {
  auto v = yaml::parse(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().display()) << "\n" << text;
  // Falls back to a default value for the same reason, so a failed parse is reported here first
  // and may cause further failures in the caller.
  return v.value_or(Value());
}

struct RoundTrip {
  std::string name;
  std::string input;
  std::string expected;  // exact rendering
};

// Failure output and test lists show the case's name instead of its raw bytes.
void PrintTo(const RoundTrip& c, std::ostream* os) {
  *os << c.name;
}

// A key past the 1024 characters that readers allow an implicit key.
const std::string kLongKey(1100, 'k');

// Seventeen levels of doubled aliases: 2^18 nodes from a few lines.
std::string alias_bomb() {
  std::string text = "a0: &a0 [x, x]\n";
  for (int i = 1; i <= 17; ++i) text += fmt::format("a{0}: &a{0} [*a{1}, *a{1}]\n", i, i - 1);
  return text;
}

class YamlRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Parse then write keeps every value and type; writing again changes nothing.
TEST_P(YamlRoundTrip, KeepsValuesAndTypes) {
  const auto& c = GetParam();
  Value first = parse_ok(c.input);
  std::string rendered = render_ok(first);
  EXPECT_EQ(rendered, c.expected);
  Value second = parse_ok(rendered);
  // The expected text is written by hand and could itself lose a type, for instance by dropping
  // the quotes of `"123"`. Reading the result again and comparing the trees would show that.
  EXPECT_TRUE(same_data(first, second));
  // The rendering must be a fixed point, or repeated installs would keep changing the file.
  EXPECT_EQ(render_ok(second), rendered);
}

// The case names become test names, so they have to be unique and made of letters and digits.
// Scalars keep their source text: `version: 1.10` must not turn into 1.1. Block scalars become
// double-quoted, so the folded `a` and `b` read as `a b` with a final newline. Aliases are written
// out as copies, since anchors are not kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, YamlRoundTrip,
    ::testing::Values(
        RoundTrip{"QuotedStaysString",
                  "port: \"123\"\nflag: 'true'\nhex: \"0x1F\"\nnum: 123\nyes_word: yes\n"
                  "version: 1.10\nempty: ''\n",
                  "port: \"123\"\nflag: \"true\"\nhex: \"0x1F\"\nnum: 123\nyes_word: yes\n"
                  "version: 1.10\nempty: \"\"\n"},
        RoundTrip{"FlowBecomesBlock",
                  "apis: {openai: {base-url: https://api.openai.com/v1, models: [a, b]}}\n"
                  "empty_map: {}\nempty_list: []\n",
                  "apis:\n  openai:\n    base-url: https://api.openai.com/v1\n    models:\n"
                  "      - a\n      - b\nempty_map: {}\nempty_list: []\n"},
        RoundTrip{"CommentsGoValuesStay",
                  "# top comment\ndefault-model: gpt-4o   # trailing\n\n\nnulls:\n  a:\n  b: ~\n",
                  "default-model: gpt-4o\nnulls:\n  a: null\n  b: null\n"},
        RoundTrip{"SequencesOfMappings",
                  "- model_id: gpt\n  aliases: [x]\n- plain\n- - nested\n  - list\n- 42\n",
                  "- model_id: gpt\n  aliases:\n    - x\n- plain\n- - nested\n  - list\n- 42\n"},
        RoundTrip{"BlockScalarsKeepTheirText",
                  "prompt: |\n  line one\n  line two\nfolded: >\n  a\n  b\n",
                  "prompt: \"line one\\nline two\\n\"\nfolded: \"a b\\n\"\n"},
        RoundTrip{"TagsAndAliases", "base: &b {k: v}\ncopy: *b\nstr: !!str 12\ncustom: !env HOME\n",
                  "base:\n  k: v\ncopy:\n  k: v\nstr: !!str 12\ncustom: !env HOME\n"},
        RoundTrip{"EscapesAndUnicode",
                  "tab: \"a\\tb\"\nquote: 'it''s'\nuni: café\nkey with space: 1\n",
                  "tab: \"a\\tb\"\nquote: \"it's\"\nuni: \"café\"\nkey with space: 1\n"},
        RoundTrip{"NoFinalNewline", "a: 1", "a: 1\n"},
        // yaml-cpp reads a bare "!" that ends the text as "!!" without a
        // name; it is the non-specific tag, a string, like a bare "!" elsewhere.
        RoundTrip{"BareTagEndingTheText", "- !", "- \"\"\n"},
        RoundTrip{"BareTagKeyEndingTheText", ":\n!", "null: null\n\"\": null\n"},
        RoundTrip{"TagsWithoutShorthandStayVerbatim",
                  "- !<tag:example.com,2024:x> y\n- !<tag:yaml.org,2002:> z\n",
                  "- !<tag:example.com,2024:x> y\n- \"z\"\n"},
        // Only the verbatim "!<?>" and "!<!>" are refused (see below): a
        // bare "!" is a string, other verbatim tags and look-alike texts stay,
        // and a byte-order mark in front shifts nothing.
        RoundTrip{"BareAndLookalikeTags",
                  "\xEF\xBB\xBF"
                  "a: ! 123\nb: !<?x> y\nc: \"!<?> z\"\nd: &n !<!x> 1\ne: [&m 2, !<!?> 3]\n",
                  "a: \"123\"\nb: !<?x> y\nc: \"!<?> z\"\nd: !x 1\ne:\n  - 2\n  - !? 3\n"},
        RoundTrip{"LongKeysAreExplicit", "? " + kLongKey + "\n: [1]\nshort: 2\n",
                  "? " + kLongKey + "\n:\n  - 1\nshort: 2\n"}),
    [](const auto& info) { return info.param.name; });

TEST(YamlWriter, RendersBuiltValuesInKeyOrder) {
  Value root = parse_ok("apis:\n  openai:\n    base-url: x\nz: 1\n");
  Value models = Value::mapping();
  Value auto_model = Value::mapping();
  auto_model.set("aliases", Value::sequence({Value::string("vosh")}));
  auto_model.set("max-input-chars", Value::integer(800000));
  models.set("vosh-auto", auto_model);
  Value entry = Value::mapping();
  entry.set("base-url", Value::string("http://127.0.0.1:7878/v1"));
  // An empty string must come out as `""`, because nothing after the colon would read back as
  // null.
  entry.set("api-key", Value::string(""));
  entry.set("models", models);
  // find returns a pointer into the tree, so this set changes root itself. A new key goes to the
  // end of its mapping, which puts `vosh` after `openai`.
  root.find("apis")->set("vosh", entry);
  root.set("z", Value::boolean(true));  // replaced in its place

  EXPECT_EQ(render_ok(root),
            "apis:\n"
            "  openai:\n"
            "    base-url: x\n"
            "  vosh:\n"
            "    base-url: http://127.0.0.1:7878/v1\n"
            "    api-key: \"\"\n"
            "    models:\n"
            "      vosh-auto:\n"
            "        aliases:\n"
            "          - vosh\n"
            "        max-input-chars: 800000\n"
            "z: true\n");
}

// Strings made by the program are plain only when that reads back as the same
// string; each result is checked by reading it back.
TEST(YamlWriter, QuotesStringsThatWouldChangeType) {
  struct Case {
    const char* text;
    bool plain;
  };
  // Near pairs mark the limits: `a:b` and `a: b`, `a#b` and `a #b`, `-foo` and `- x`. `No`, `on`
  // and `12:30` are quoted because YAML 1.1 readers take them for booleans and a base-60 number,
  // and `<<` because it is the merge key. A quote or backslash in the middle of a plain scalar has
  // no special meaning. Text outside ASCII is quoted although it would be valid plain.
  const Case cases[] = {
      {"vosh", true},
      {"http://127.0.0.1:7878/v1", true},
      {"vk-abc_123", true},
      {"-foo", true},
      {"a#b", true},
      {"a:b", true},
      {"123", false},
      {"-1", false},
      {"1.5", false},
      {"1e3", false},
      {"0x1F", false},
      {"0o17", false},
      {"2001-12-14", false},
      {"12:30", false},
      {".inf", false},
      {".nan", false},
      {"true", false},
      {"No", false},
      {"on", false},
      {"null", false},
      {"~", false},
      {"", false},
      {"<<", false},
      {"a: b", false},
      {"a #b", false},
      {"#x", false},
      {"- x", false},
      {"-", false},
      {"---", false},
      {"key:", false},
      {" lead", false},
      {"trail ", false},
      {"tab\tin", false},
      {"two\nlines", false},
      {"quote\"and\\slash", true},
      {"'single'", false},
      {"*alias", false},
      {"!tag", false},
      {"{flow}", false},
      {"café", false},
      {"nel\xc2\x85x", false},
      {"bom\xef\xbb\xbfx", false},
  };
  for (const auto& c : cases) {
    std::string scalar = yaml::string_scalar(c.text);
    // A scalar is plain exactly when the output equals the input, as quoting adds at least two
    // characters.
    EXPECT_EQ(scalar == c.text, c.plain) << c.text << " -> " << scalar;
    // Tested as a mapping value, the place where a stray colon or `#` would change the structure.
    Value back = parse_ok("k: " + scalar + "\n");
    const Value* v = back.find("k");
    ASSERT_NE(v, nullptr) << c.text;
    EXPECT_EQ(v->as_string(), std::optional<std::string_view>(c.text))
        << c.text << " -> " << scalar;
  }
}

TEST(YamlWriter, ReadsPlainScalarsByType) {
  Value v = parse_ok("s: text\ni: 12\nb: false\nf: 1.5\nq: \"12\"\nt: !!str 12\nn: null\n");
  EXPECT_EQ(v.find("s")->as_string(), "text");
  EXPECT_EQ(v.find("q")->as_string(), "12");
  EXPECT_EQ(v.find("t")->as_string(), "12");
  // as_string does not convert: a number, boolean or null gives no value even though it has text.
  for (const char* key : {"i", "b", "f", "n"}) EXPECT_FALSE(v.find(key)->as_string()) << key;
  EXPECT_TRUE(v.find("n")->is_null());
  // An absent key gives a null pointer, whereas the present `n` gives a node that is null. Callers
  // have to check the pointer before using it.
  EXPECT_EQ(v.find("missing"), nullptr);
}

TEST(YamlWriter, RefusesWhatItCannotKeep) {
  struct Case {
    const char* name;
    std::string input;
    const char* message_part;
  };
  // Quotes do not make keys differ: `k` and `'k'` are the same string and so duplicates. The `s`
  // suffix on the UTF-16 and UTF-32 inputs keeps their NUL bytes, which would otherwise end the
  // text early. Columns count from 1 and leave out a byte-order mark, so the tag in `k: !<?>` is
  // at column 4 with or without one.
  const Case cases[] = {
      {"two documents", "a: 1\n---\nb: 2\n", "only one document"},
      {"duplicate root key", "a: 1\nb: 2\na: 3\n", "duplicate key `a` at line 3"},
      {"duplicate nested key", "m:\n  k: 1\n  'k': 2\n", "duplicate key `k`"},
      {"duplicate in a list item", "- x: 1\n  x: 2\n", "duplicate key `x`"},
      {"syntax error", "a: [1, 2\nb: 3\n", "line"},
      {"bad indentation", "a:\n  b: 1\n c: 2\n", "line"},
      {"complex key", "? [a, b]\n: c\n", "not a scalar"},
      {"recursive alias", "a: &r [*r]\n", "alias"},
      {"aliases past the node budget", alias_bomb(),
       "aliases expand to more than 100000 nodes at line 15"},
      {"bytes that are not UTF-8", "k: a\xff\n", "text is not valid UTF-8"},
      {"tag no written form carries", "%TAG !e! <x>\n---\n- !e!y z\n",
       "a tag that cannot be written back"},
      // yaml-cpp gives these verbatim tags as the ones of untagged nodes, so
      // a quoted "null" would come back as null and the tag would be gone.
      {"!<?> on an empty block scalar key", ": !<?>>", "a tag that cannot be written back"},
      {"!<?> on a quoted empty string", "k: !<?> ''", "cannot be written back at line 1, column 4"},
      {"!<?> on a quoted null", "k: !<?> \"null\"", "a tag that cannot be written back"},
      {"!<?> on a folded scalar", "- !<?> >-", "a tag that cannot be written back"},
      {"!<?> after an anchor", "k: &a !<?> \"1\"", "a tag that cannot be written back"},
      {"!<?> lines above its scalar", "k: !<?>\n  # c\n  \"1\"\n",
       "a tag that cannot be written back"},
      {"!<?> on a plain scalar", "k: !<?> 123", "a tag that cannot be written back"},
      {"!<?> on nothing", "k: !<?>\nj: 1\n", "a tag that cannot be written back"},
      {"!<?> on a mapping", "!<?>\nk: v\n", "a tag that cannot be written back"},
      {"!<!> on a plain scalar", "k: !<!> 123", "a tag that cannot be written back"},
      {"!<!> on a quoted scalar", "[!<!> \"x\"]", "a tag that cannot be written back"},
      {"!<!> on a sequence", "k: !<!> [1]", "a tag that cannot be written back"},
      {"!<?> behind a byte-order mark", "\xEF\xBB\xBFk: !<?> \"1\"",
       "cannot be written back at line 1, column 4"},
      // Read as UTF-16 or UTF-32 by yaml-cpp, whose positions would then not
      // be positions in the text.
      {"UTF-16 order",
       "k\0:\0 \0!\0<\0?\0>\0 \0\"\0"
       "1\0\"\0"s,
       "only UTF-8 is read"},
      {"UTF-32 order", "\0\0\0k"s, "only UTF-8 is read"},
      {"UTF-16 byte-order mark", "\xFF\xFEk\0"s, "only UTF-8 is read"},
  };
  for (const auto& c : cases) {
    auto v = yaml::parse(c.input);
    ASSERT_FALSE(v.has_value()) << c.name;
    EXPECT_EQ(v.error().kind(), vosh_core::VoshError::Kind::Other) << c.name;
    // Looks for a part of the message, so the wording around it may change while the reason, and
    // in some cases the position, is pinned.
    EXPECT_NE(v.error().display().find(c.message_part), std::string::npos)
        << c.name << ": " << v.error().display();
  }
}

TEST(YamlWriter, KeysOfDifferentTypesAreDistinct) {
  Value v = parse_ok("1: int\n\"1\": str\n");
  ASSERT_EQ(v.entries().size(), 2u);
  // find looks for a string key, so it passes over the integer 1 that comes first. Both keys have
  // the same text, and the quotes must survive rendering or the output would hold a duplicate key.
  EXPECT_EQ(v.find("1")->as_string(), "str");
  EXPECT_EQ(render_ok(v), "1: int\n\"1\": str\n");
}

TEST(YamlWriter, EmptyAndCommentOnlyTextsAreNull) {
  for (const char* text : {"", "# nothing here\n", "---\n"}) {
    // An empty document is a null value, neither an error nor an empty mapping, so code that needs
    // a mapping has to handle null itself.
    EXPECT_TRUE(parse_ok(text).is_null()) << text;
  }
}

TEST(YamlWriter, RefusesToWriteInvalidUtf8) {
  Value v = Value::mapping();
  // Building the value accepts the bad byte; the check comes in render, so callers have to handle
  // a failure there even for values they built themselves.
  v.set("k", Value::string("bad\xff"));
  auto out = yaml::render(v);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(), "text is not valid UTF-8");
}

}  // namespace
