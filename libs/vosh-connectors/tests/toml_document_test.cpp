/*
 * Drives TomlDocument through its text: a case parses a string or starts from an empty document,
 * looks up or edits it by key path, and compares the result with exact bytes. Parsed input goes
 * through one helper that reports a parse failure and hands back an empty document. Edits return
 * false when refused, so set-up steps are asserted before the rendered text is compared. The
 * expected strings therefore pin comments, blank lines, spacing and line ends as well as values.
 * No state is shared between tests, since a test builds its own documents.
 */
#include "formats/toml_document.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vosh_connectors {
namespace {

// The check is EXPECT rather than ASSERT because ASSERT needs a function that returns void. After
// a failed parse the caller gets an empty document, so the test goes on to fail in its own
// comparisons instead of dereferencing an error.
TomlDocument parsed(std::string_view text) {
  auto doc = TomlDocument::parse(text, "config.toml");
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().debug());
  return doc ? std::move(*doc) : TomlDocument{};
}

// ---- round trip ----

struct TrickyDocument {
  const char* name;
  const char* text;
};

// Failure output and test lists show the case's name instead of its raw bytes.
void PrintTo(const TrickyDocument& c, std::ostream* os) {
  *os << c.name;
}

// A parameterised suite, so a broken layout shows up as one named test and does not hide the cases
// after it.
class RoundTrip : public ::testing::TestWithParam<TrickyDocument> {};

// The text is copied from a C string, which ends at the first zero byte, so a case cannot contain
// one. Input and output are compared as bytes: a changed line end or a lost byte order mark fails
// as surely as a changed value.
TEST_P(RoundTrip, RendersInputUnchanged) {
  std::string text = GetParam().text;
  EXPECT_EQ(parsed(text).render(), text);
}

// The strings hold text that a line-based reader would misread: headers and hash signs inside
// strings, brackets inside arrays, and a super-table that follows its sub-table. In
// MultilineStringsEndInQuotes, four quotes close the literal string: the first is content and the
// last three are the delimiter. The case names become test names, so they must stay unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    TrickyDocuments, RoundTrip,
    ::testing::Values(
        TrickyDocument{"Empty", ""}, TrickyDocument{"BlankLines", "\n\n  \n"},
        TrickyDocument{"OnlyAComment", "# only a comment"},
        TrickyDocument{"NoFinalNewline", "a = 1"}, TrickyDocument{"OneKey", "a = 1\n"},
        TrickyDocument{"ByteOrderMark",
                       "\xEF\xBB\xBF"
                       "a = 1\n"},
        TrickyDocument{"CrLfLineEnds", "a=1\r\nb = 'x'\r\n\r\n[t]\r\nc = 2 # note\r\n"},
        TrickyDocument{
            "OddSpacing",
            "  # lead\n\n   key   =    \"v\"   # trailing\n[  spaced . table  ]  # c\n x=1"},
        TrickyDocument{"MultilineStringHoldsTableText",
                       "s = \"\"\"\nline one\n  [not.a.table]\n  x = 1\n\"\"\"\nafter = 1\n"},
        TrickyDocument{"MultilineStringsEndInQuotes",
                       "s = '''\n# not a comment\n''''\nt = \"\"\"a\\\"\"\"\"\"\n"},
        TrickyDocument{"BackslashesAndEscapedQuotes",
                       "lit = 'C:\\path\\'\nesc = \"quote \\\" and # hash\"\n"},
        TrickyDocument{
            "ArrayWithCommentsAndBrackets",
            "arr = [\n  1, # one\n  [2, 3],\n  \"]\",\n  { x = \"}\" },\n]\nnext = true\n"},
        TrickyDocument{"NestedInlineTables", "inl = { a = 1, b = { c = \"x\" } }\n"},
        TrickyDocument{
            "ArrayOfTables",
            "[[fruit]]\nname = \"apple\"\n[fruit.physical]\ncolor = \"red\"\n\n[[fruit]]\nname = "
            "\"banana\"\n"},
        TrickyDocument{"DottedAndQuotedKeys",
                       "a.b.c = 1\na.d = 2\n[x]\ny.z = 3\n\"quoted key\".'lit' = 4\n"},
        TrickyDocument{"DottedKeyThenItsSubTable",
                       "[fruit]\napple.color = \"red\"\n[fruit.apple.texture]\nsmooth = true\n"},
        TrickyDocument{
            "DatesFloatsAndHex",
            "dt = 1979-05-27 07:32:00Z # date\nf = -1.5e3\ninf = inf\nhex = 0xDEAD_beef\n"},
        TrickyDocument{"SuperTableAfterSubTable", "[a.b]\nx = 1\n[a]\ny = 2\n# tail comment\n\n"},
        TrickyDocument{"LineEndingBackslash", "[t]\nk = \"\"\"\\\n   folded \\\n   \"\"\"  # c\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- lookups ----

TEST(TomlDocumentKind, TellsEveryKindApart) {
  // One document holds a sample of each table form. The difference matters to the edits: a dotted
  // table exists through key lines such as dot.inner.x, an implicit one through a longer header.
  // Here [deep.under.table] makes deep and deep.under implicit and gives only the last part a
  // header of its own.
  TomlDocument doc = parsed(
      "root = 1\n"
      "dot.inner.x = 2\n"
      "inl = { a = { b = 1 }, s = \"v\" }\n"
      "[head]\n"
      "k = 'v'\n"
      "[deep.under.table]\n"
      "z = 1\n"
      "[[arr]]\n"
      "n = 1\n");
  // The failure message prints the last path part, so a path in this list must not be empty. The
  // root is covered through keys() below instead.
  struct Case {
    TomlPath path;
    TomlKind kind;
  } cases[] = {
      {{"root"}, TomlKind::Value},
      {{"dot"}, TomlKind::DottedTable},
      {{"dot", "inner"}, TomlKind::DottedTable},
      {{"dot", "inner", "x"}, TomlKind::Value},
      {{"inl"}, TomlKind::InlineTable},
      {{"inl", "a"}, TomlKind::InlineTable},
      {{"inl", "s"}, TomlKind::Value},
      {{"inl", "missing"}, TomlKind::Absent},
      {{"head"}, TomlKind::HeaderTable},
      {{"head", "k"}, TomlKind::Value},
      {{"deep"}, TomlKind::ImplicitTable},
      {{"deep", "under"}, TomlKind::ImplicitTable},
      {{"deep", "under", "table"}, TomlKind::HeaderTable},
      {{"arr"}, TomlKind::ArrayOfTables},
      {{"arr", "n"}, TomlKind::Absent},  // elements are reached by index
      {{"nothing"}, TomlKind::Absent},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(doc.kind(c.path), c.kind) << c.path.back();
  }
  // An empty path means the root. The names come back in the order they first appear in the text,
  // not sorted, and an array of tables counts as one name. A plain value has no keys, so asking it
  // gives an empty list and not an error.
  EXPECT_EQ(doc.keys({}), (std::vector<std::string>{"root", "dot", "inl", "head", "deep", "arr"}));
  EXPECT_EQ(doc.keys({"head"}), std::vector<std::string>{"k"});
  EXPECT_TRUE(doc.keys({"root"}).empty());
}

// Reads go by the decoded TOML value, not by its spelling. Text and integer getters return an
// optional, so a wrong type and a missing key look alike to the caller; kind() is what tells them
// apart.
TEST(TomlDocumentRead, StringsUnescapedAndIntegersInAnyForm) {
  TomlDocument doc = parsed(
      "basic = \"tab\\there \\u00e9\"\n"
      "literal = 'C:\\dir'\n"
      "multi = \"\"\"\nline\\\n   joined\"\"\"\n"
      "hex = 0xff\n"
      "oct = 0o17\n"
      "bin = 0b101\n"
      "under = 200_000\n"
      "neg = -3\n"
      "float = 1.0\n"
      "\"quoted.key\" = \"q\"\n"
      "inl = { s = \"in\", n = 7 }\n");
  // The C++ literal above passes a backslash and a t to TOML, which decodes them to a tab, and the
  // escape for U+00E9 becomes the two UTF-8 bytes C3 A9.
  EXPECT_EQ(doc.get_string({"basic"}), "tab\there \xC3\xA9");
  EXPECT_EQ(doc.get_string({"literal"}), "C:\\dir");
  // TOML drops the newline right after the opening quotes, and the backslash at the line end
  // swallows the next newline with its indentation, so "line" and "joined" meet without a space.
  EXPECT_EQ(doc.get_string({"multi"}), "linejoined");
  EXPECT_EQ(doc.get_string({"quoted.key"}), "q");
  EXPECT_EQ(doc.get_string({"inl", "s"}), "in");
  EXPECT_EQ(doc.get_integer({"hex"}), 255);
  // Octal 17 is 1 * 8 + 7 = 15, and binary 101 below is 4 + 1 = 5. The prefix and the underscores
  // are spelling and do not reach the caller.
  EXPECT_EQ(doc.get_integer({"oct"}), 15);
  EXPECT_EQ(doc.get_integer({"bin"}), 5);
  EXPECT_EQ(doc.get_integer({"under"}), 200000);
  EXPECT_EQ(doc.get_integer({"neg"}), -3);
  EXPECT_EQ(doc.get_integer({"inl", "n"}), 7);
  // Wrong types and absent keys read as nothing.
  EXPECT_EQ(doc.get_integer({"float"}), std::nullopt);
  // There is no conversion between types: an integer does not read as text, and the float 1.0
  // above does not read as the integer 1.
  EXPECT_EQ(doc.get_string({"hex"}), std::nullopt);
  EXPECT_EQ(doc.get_string({"absent"}), std::nullopt);
  EXPECT_EQ(doc.get_string({"inl"}), std::nullopt);
}

// ---- errors ----

TEST(TomlDocumentParse, InvalidTomlIsConfigParseWithPathAndPosition) {
  auto doc = TomlDocument::parse("a = 1\nb = = 2\n", "/x/config.toml");
  ASSERT_FALSE(doc.has_value());
  const auto* e = doc.error().get<vosh_core::VoshError::ConfigParse>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->path, "/x/config.toml");
  EXPECT_NE(e->message.find("at line 2, column"), std::string::npos) << e->message;
  EXPECT_EQ(e->message.find("error occurred"), std::string::npos) << e->message;

  // These inputs fail for different reasons: a table defined twice, a key defined twice, a string
  // cut off by the line end, and a byte that is not valid UTF-8.
  for (const char* bad : {"[a]\n[a]\n", "a = 1\na = 2\n", "x = \"unterminated\n", "k = \xFF\n"}) {
    EXPECT_FALSE(TomlDocument::parse(bad, "f").has_value()) << bad;
  }
}

// ---- rendering what the connectors build ----

TEST(TomlDocumentRender, FreshProviderUnderImplicitParent) {
  // The parent is inserted first and then marked implicit, which keeps it in the tree but leaves
  // its header out of the output. Without the mark a bare [model_providers] line would come first,
  // because a table without keys is still rendered.
  TomlDocument doc;
  ASSERT_TRUE(doc.insert_table({"model_providers"}));
  doc.mark_implicit({"model_providers"});
  ASSERT_TRUE(doc.insert_table({"model_providers", "vosh"}));
  TomlPath t{"model_providers", "vosh"};
  ASSERT_TRUE(doc.set_value(t, "name", std::string("Vosh")));
  ASSERT_TRUE(doc.set_value(t, "base_url", std::string("http://127.0.0.1:7878/v1")));
  ASSERT_TRUE(doc.set_value(t, "env_key", std::string("VOSH_API_KEY")));
  ASSERT_TRUE(doc.set_value(t, "wire_api", std::string("responses")));
  EXPECT_EQ(doc.render(),
            "[model_providers.vosh]\n"
            "name = \"Vosh\"\n"
            "base_url = \"http://127.0.0.1:7878/v1\"\n"
            "env_key = \"VOSH_API_KEY\"\n"
            "wire_api = \"responses\"\n");
}

// Checks that the order of calls does not decide whether a root key stays a root key, and that
// strings and keys are escaped on output.
TEST(TomlDocumentRender, TwoFreshTablesRootKeysAndIntegers) {
  TomlDocument doc;
  // The first pair fixes the element type of the list, which is why the second can be a bare brace
  // list.
  for (const auto& [parent, child] : {std::pair{"providers", "vosh"}, {"models", "vosh-auto"}}) {
    ASSERT_TRUE(doc.insert_table({parent}));
    doc.mark_implicit({parent});
    ASSERT_TRUE(doc.insert_table({parent, child}));
  }
  ASSERT_TRUE(doc.set_value({"providers", "vosh"}, "type", std::string("openai")));
  ASSERT_TRUE(doc.set_value({"models", "vosh-auto"}, "max_context_size", std::int64_t{200000}));
  ASSERT_TRUE(doc.set_value({}, "active", std::string("q\"uote\\")));
  ASSERT_TRUE(doc.set_value({}, "weird key", std::string("\x01")));
  EXPECT_EQ(doc.render(),
            "active = \"q\\\"uote\\\\\"\n"
            "\"weird key\" = \"\\u0001\"\n"
            "\n"
            "[providers.vosh]\n"
            "type = \"openai\"\n"
            "\n"
            "[models.vosh-auto]\n"
            "max_context_size = 200000\n");
}

// An array of tables without elements has no TOML header form, so it renders as nothing although
// kind() already reports it. Appending to models, which was never inserted, creates that array on
// the way.
TEST(TomlDocumentRender, FreshArrayOfTablesAfterRootKey) {
  TomlDocument doc;
  ASSERT_TRUE(doc.insert_array_of_tables({"providers"}));
  EXPECT_EQ(doc.kind({"providers"}), TomlKind::ArrayOfTables);
  EXPECT_EQ(doc.render(), "");
  ASSERT_TRUE(doc.append_element({"providers"}, {{{"name", std::string("vosh")}}}));
  ASSERT_TRUE(doc.append_element({"models"}, {{{"alias", std::string("vosh-auto")}}}));
  ASSERT_TRUE(doc.set_value({}, "active_model", std::string("vosh-auto")));
  EXPECT_EQ(doc.render(),
            "active_model = \"vosh-auto\"\n"
            "\n"
            "[[providers]]\n"
            "name = \"vosh\"\n"
            "\n"
            "[[models]]\n"
            "alias = \"vosh-auto\"\n");
}

// ---- edits of parsed files ----

TEST(TomlDocumentEdit, ReplacedKeyKeepsPlaceNewKeyFollowsLastKey) {
  // The file mixes CRLF line ends, a key with odd spacing, and a last line without a terminator.
  TomlDocument doc = parsed(
      "[llm]\r\n"
      "# the model\r\n"
      "model  =  'old'  # note\r\n"
      "temperature = 0\r\n"
      "\r\n"
      "# about other\r\n"
      "[other]\r\n"
      "x = 1");
  // Replacing keeps the key with the spacing before its equals sign, the comment line above and
  // the line's own CRLF. What follows the equals sign is written afresh, so the old quotes and the
  // trailing note go.
  ASSERT_TRUE(doc.set_value({"llm"}, "model", std::string("openai/vosh-auto")));
  // A new key goes after temperature, before the blank line and comment that belong to [other].
  // Its line ends in a plain LF even in a CRLF file.
  ASSERT_TRUE(doc.set_value({"llm"}, "api_key", std::string("k")));
  ASSERT_TRUE(doc.set_value({"other"}, "y", std::int64_t{2}));
  EXPECT_EQ(doc.render(),
            "[llm]\r\n"
            "# the model\r\n"
            "model  = \"openai/vosh-auto\"\r\n"
            "temperature = 0\r\n"
            "api_key = \"k\"\n"
            "\r\n"
            "# about other\r\n"
            "[other]\r\n"
            "x = 1\n"
            "y = 2\n");
}

// The new table must land beside its siblings and not at the end of the file, so that
// [profiles.fast] stays last.
TEST(TomlDocumentEdit, NewTableFollowsParentsLastSubtable) {
  TomlDocument doc = parsed(
      "model = \"o3\"\n"
      "\n"
      "# providers\n"
      "[model_providers]\n"
      "\n"
      "[model_providers.openai]\n"
      "name = \"OpenAI\"\n"
      "\n"
      "[profiles.fast]\n"
      "model = \"mini\"\n");
  ASSERT_EQ(doc.kind({"model_providers"}), TomlKind::HeaderTable);
  // Hiding a header that was in the file also drops the comment attached to it, so "# providers"
  // is missing from the expected text. The sub-table keeps its own blank line.
  doc.mark_implicit({"model_providers"});
  ASSERT_TRUE(doc.insert_table({"model_providers", "vosh"}));
  ASSERT_TRUE(doc.set_value({"model_providers", "vosh"}, "name", std::string("Vosh")));
  EXPECT_EQ(doc.render(),
            "model = \"o3\"\n"
            "\n"
            "[model_providers.openai]\n"
            "name = \"OpenAI\"\n"
            "\n"
            "[model_providers.vosh]\n"
            "name = \"Vosh\"\n"
            "\n"
            "[profiles.fast]\n"
            "model = \"mini\"\n");
}

// A header that holds keys cannot be hidden, or x would move into whatever table comes before it.
// So the mark has no visible effect on model, while the empty model.chat loses its header.
TEST(TomlDocumentEdit, ImplicitTableWithOwnKeysKeepsItsHeader) {
  std::string text = "[model]\nx = 1\n[model.chat]\n";
  TomlDocument doc = parsed(text);
  doc.mark_implicit({"model"});
  doc.mark_implicit({"model", "chat"});
  EXPECT_EQ(doc.render(), "[model]\nx = 1\n");
}

// The input is nothing but white space, which must stay at the end, after both new tables.
TEST(TomlDocumentEdit, NewTablesGoBeforeTrailingTriviaAndInRoleOrder) {
  TomlDocument doc = parsed("  \n\n");
  for (const char* role : {"chat", "completion"}) {
    // Only the first round finds model absent; the second reuses it. Marking it implicit again is
    // harmless, and the tables come out in the order in which they were inserted.
    if (doc.kind({"model"}) == TomlKind::Absent) {
      ASSERT_TRUE(doc.insert_table({"model"}));
    }
    doc.mark_implicit({"model"});
    ASSERT_TRUE(doc.insert_table({"model", role}));
    doc.mark_implicit({"model", role});
    ASSERT_TRUE(doc.insert_table({"model", role, "http"}));
    ASSERT_TRUE(doc.set_value({"model", role, "http"}, "kind", std::string(role)));
  }
  EXPECT_EQ(doc.render(),
            "[model.chat.http]\n"
            "kind = \"chat\"\n"
            "\n"
            "[model.completion.http]\n"
            "kind = \"completion\"\n"
            "  \n\n");
}

// Where a new key is written depends on how its table came to exist, so the two table forms are
// edited side by side.
TEST(TomlDocumentEdit, KeysIntoDottedAndImplicitTables) {
  TomlDocument doc = parsed(
      "[model]\n"
      "chat.http.kind = \"x\"\n"
      "other = 1\n"
      "[model.completion.http.headers]\n"
      "h = 1\n");
  ASSERT_EQ(doc.kind({"model", "chat", "http"}), TomlKind::DottedTable);
  ASSERT_EQ(doc.kind({"model", "completion", "http"}), TomlKind::ImplicitTable);
  ASSERT_TRUE(doc.set_value({"model", "chat", "http"}, "kind", std::string("openai/chat")));
  // A dotted table has no header to write under. The key is therefore spelled with its full prefix
  // relative to [model], as chat.http.api_key, and placed after the last line of the same dotted
  // table, ahead of other.
  ASSERT_TRUE(doc.set_value({"model", "chat", "http"}, "api_key", std::string("k")));
  // An implicit table gains a header once it has a key to hold. The header goes in front of the
  // existing [model.completion.http.headers], and kind() reports HeaderTable from then on.
  ASSERT_TRUE(doc.set_value({"model", "completion", "http"}, "kind", std::string("c")));
  EXPECT_EQ(doc.render(),
            "[model]\n"
            "chat.http.kind = \"openai/chat\"\n"
            "chat.http.api_key = \"k\"\n"
            "other = 1\n"
            "\n"
            "[model.completion.http]\n"
            "kind = \"c\"\n"
            "[model.completion.http.headers]\n"
            "h = 1\n");
  EXPECT_EQ(doc.get_string({"model", "chat", "http", "api_key"}), "k");
  EXPECT_EQ(doc.kind({"model", "completion", "http"}), TomlKind::HeaderTable);
}

// Removal takes along what belongs to the target: comments directly above it, sub-tables under it,
// and all lines of a dotted table.
TEST(TomlDocumentEdit, RemoveTablesValuesAndDottedKeys) {
  TomlDocument doc = parsed(
      "keep = 1\n"
      "d.x = 1\n"
      "d.y = 2\n"
      "\n"
      "# the vosh profile\n"
      "[profiles.vosh]\n"
      "model = \"m\"\n"
      "[profiles.vosh.sub]\n"
      "z = 1\n"
      "\n"
      "[profiles.fast]\n"
      "# comment of gone\n"
      "gone = 1\n"
      "stay = 2\n");
  EXPECT_TRUE(doc.remove({"profiles", "vosh"}));
  EXPECT_TRUE(doc.remove({"profiles", "fast", "gone"}));
  // One call removes both d.x and d.y, since d has no line of its own.
  EXPECT_TRUE(doc.remove({"d"}));
  // Removing a path that is already gone returns false and changes nothing.
  EXPECT_FALSE(doc.remove({"profiles", "vosh"}));
  EXPECT_EQ(doc.keys({"profiles"}), std::vector<std::string>{"fast"});
  EXPECT_EQ(doc.render(),
            "keep = 1\n"
            "\n"
            "[profiles.fast]\n"
            "stay = 2\n");
  // profiles existed through the headers below it, so it disappears with the last of them. The
  // blank line in front of that header goes too.
  EXPECT_TRUE(doc.remove({"profiles", "fast"}));
  EXPECT_EQ(doc.kind({"profiles"}), TomlKind::Absent);
  EXPECT_EQ(doc.render(), "keep = 1\n");
}

// Elements are addressed by index because names may repeat: both providers here are called vosh,
// and just the first may change.
TEST(TomlDocumentEdit, ArrayOfTablesReplaceInPlaceAndAppendAfterLast) {
  TomlDocument doc = parsed(
      "active_model = \"other\"\n"
      "\n"
      "# first\n"
      "[[providers]]\n"
      "name = \"vosh\"\n"
      "mine = 1\n"
      "[providers.extra]\n"
      "e = 1\n"
      "\n"
      "[[providers]]\n"
      "name = \"vosh\"\n"
      "\n"
      "[[models]]\n"
      "name = \"vosh-auto\"\n"
      "alias = \"x\"\n"
      "\n"
      "[tail]\n"
      "t = 1\n");
  ASSERT_EQ(doc.element_count({"providers"}), 2u);
  EXPECT_EQ(doc.element_string({"providers"}, 0, "name"), "vosh");
  EXPECT_EQ(doc.element_string({"models"}, 0, "alias"), "x");
  EXPECT_EQ(doc.element_string({"models"}, 1, "alias"), std::nullopt);
  // The whole element is replaced, not merged: mine, the sub-table [providers.extra] and the
  // comment above are gone, while the place in the file stays.
  ASSERT_TRUE(doc.replace_element(
      {"providers"}, 0, {{{"name", std::string("vosh")}, {"api_base", std::string("b")}}}));
  // The new element follows the last [[models]] entry and not the end of the file; after [tail]
  // the array would be split by another table.
  ASSERT_TRUE(doc.append_element({"models"}, {{{"alias", std::string("vosh-auto")}}}));
  ASSERT_TRUE(doc.set_value({}, "active_model", std::string("vosh-auto")));
  // An index past the end is refused and does not append.
  EXPECT_FALSE(doc.replace_element({"providers"}, 5, {}));
  EXPECT_EQ(doc.render(),
            "active_model = \"vosh-auto\"\n"
            "\n"
            "[[providers]]\n"
            "name = \"vosh\"\n"
            "api_base = \"b\"\n"
            "\n"
            "[[providers]]\n"
            "name = \"vosh\"\n"
            "\n"
            "[[models]]\n"
            "name = \"vosh-auto\"\n"
            "alias = \"x\"\n"
            "\n"
            "[[models]]\n"
            "alias = \"vosh-auto\"\n"
            "\n"
            "[tail]\n"
            "t = 1\n");
}

// set_value replaces whatever the key held. Giving b an integer drops [b] with its key k and
// writes b as a root line after a, since it could not stand behind a header. The comment behind a
// goes with the old value.
TEST(TomlDocumentEdit, ReplacingAValueOrTableWithAValue) {
  TomlDocument doc = parsed("a = { x = 1 } # c\n[b]\nk = 1\n[c]\n");
  ASSERT_TRUE(doc.set_value({}, "a", std::string("s")));
  ASSERT_TRUE(doc.set_value({}, "b", std::int64_t{3}));
  EXPECT_EQ(doc.render(), "a = \"s\"\nb = 3\n[c]\n");
}

// Refused edits must leave the document as it was, which the final comparison shows. Inserting a
// table does not overwrite a value, inline tables cannot be extended, and inserting an array that
// exists fails instead of emptying it.
TEST(TomlDocumentEdit, RefusesEditsUnderValues) {
  TomlDocument doc = parsed("v = 1\ninl = { a = 1 }\n[[arr]]\n");
  EXPECT_FALSE(doc.insert_table({"v", "t"}));
  EXPECT_FALSE(doc.insert_table({"inl", "t"}));
  EXPECT_FALSE(doc.insert_table({"v"}));
  EXPECT_FALSE(doc.set_value({"inl"}, "a", std::int64_t{2}));
  EXPECT_FALSE(doc.append_element({"v"}, {}));
  EXPECT_FALSE(doc.insert_array_of_tables({"arr"}));
  EXPECT_EQ(doc.render(), "v = 1\ninl = { a = 1 }\n[[arr]]\n");
}

// The last line gets its missing line end before anything is added; otherwise y would become part
// of the comment.
TEST(TomlDocumentEdit, AppendAfterLastLineWithoutTerminator) {
  TomlDocument doc = parsed("[t]\nx = 1 # c");
  ASSERT_TRUE(doc.set_value({"t"}, "y", std::int64_t{2}));
  ASSERT_TRUE(doc.insert_table({"u"}));
  EXPECT_EQ(doc.render(), "[t]\nx = 1 # c\ny = 2\n\n[u]\n");
}

// ---- copying (status rebuilds) ----

TEST(TomlDocumentCopy, TablesLoseLeadingTriviaKeyLinesStayAsFound) {
  // Two tables are copied out of a file with unrelated content, and one value is then masked.
  TomlDocument file = parsed(
      "other = 1\n"
      "\n"
      "# my provider\n"
      "[providers.vosh]\n"
      "type   = 'openai'  # kept\n"
      "# about the key\n"
      "api_key = \"secret\"\n"
      "\n"
      "[models.vosh-auto]\n"
      "provider = \"vosh\"\n");
  TomlDocument rebuilt;
  for (const auto& [parent, child] : {std::pair{"providers", "vosh"}, {"models", "vosh-auto"}}) {
    // The parent is created and hidden before the copy, so the result shows the copied table's
    // header without a bare parent header.
    ASSERT_TRUE(rebuilt.insert_table({parent}));
    rebuilt.mark_implicit({parent});
    ASSERT_TRUE(rebuilt.copy_from(file, {parent, child}));
  }
  // Masking after the copy keeps the comment above the key, because replacing a value leaves the
  // lines around it alone.
  ASSERT_TRUE(rebuilt.set_value({"providers", "vosh"}, "api_key", std::string("PLACEHOLDER")));
  EXPECT_EQ(rebuilt.render(),
            "[providers.vosh]\n"
            "type   = 'openai'  # kept\n"
            "# about the key\n"
            "api_key = \"PLACEHOLDER\"\n"
            "\n"
            "[models.vosh-auto]\n"
            "provider = \"vosh\"\n");
}

// The source spells its tables in other ways than the target does, so the copy has to adapt the
// key lines to their new place.
TEST(TomlDocumentCopy, ValuesAndDottedTablesBecomeKeyLines) {
  TomlDocument file = parsed(
      "providers.vosh.type = \"openai\"\n"
      "[models]\n"
      "# c\n"
      "vosh-auto = { provider = \"vosh\" }\n");
  TomlDocument rebuilt;
  ASSERT_TRUE(rebuilt.insert_table({"providers"}));
  rebuilt.mark_implicit({"providers"});
  // The source line providers.vosh.type sits at the root; under [providers] the first part is
  // dropped and vosh.type remains. Because providers now holds a key line, its header is rendered
  // despite the implicit mark.
  ASSERT_TRUE(rebuilt.copy_from(file, {"providers", "vosh"}));
  ASSERT_TRUE(rebuilt.insert_table({"models"}));
  rebuilt.mark_implicit({"models"});
  // A copied value loses the comment line above it, so "# c" does not appear.
  ASSERT_TRUE(rebuilt.copy_from(file, {"models", "vosh-auto"}));
  EXPECT_FALSE(rebuilt.copy_from(file, {"models", "absent"}));
  EXPECT_EQ(rebuilt.render(),
            "[providers]\n"
            "vosh.type = \"openai\"\n"
            "\n"
            "[models]\n"
            "vosh-auto = { provider = \"vosh\" }\n");
}

}  // namespace
}  // namespace vosh_connectors
