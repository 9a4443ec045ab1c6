#include "formats/jsonc.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "formats/json5.hpp"

namespace {

using namespace vosh_connectors::jsonc;
constexpr std::string_view kKey = "a.b";

TEST(JsoncScanner, LexemesAndSkips) {
  struct Case {
    std::string text;
    Lexeme lexeme;
    std::size_t next;
    bool closed;
  };
  const Case cases[] = {
      {R"("x\"y" z)", Lexeme::String, 6, true},
      {R"("x\)", Lexeme::String, 3, false},
      {"// c\n{", Lexeme::LineComment, 4, true},  // the line feed is left
      {"// c\r{", Lexeme::LineComment, 4, true},  // a lone CR ends the line too
      {"// c\r\n{", Lexeme::LineComment, 4, true},
      {"// c", Lexeme::LineComment, 4, false},
      {"/**/x", Lexeme::BlockComment, 4, true},
      {"/*/ x", Lexeme::BlockComment, 5, false},  // "/*/" does not close itself
      {"/* a **/x", Lexeme::BlockComment, 8, true},
      {"/", Lexeme::Code, 1, true},
      {"/x", Lexeme::Code, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lexeme_at(c.text, 0, c.text.size()), c.lexeme);
    const Skip s = skip_lexeme(c.text, 0, c.text.size());
    EXPECT_EQ(s.next, c.next);
    EXPECT_EQ(s.closed, c.closed);
  }
  // A comment opener cut by the range end is ordinary code.
  EXPECT_EQ(lexeme_at("//", 0, 1), Lexeme::Code);
  // A comment that is not closed inside the range ends at the range.
  EXPECT_FALSE(skip_lexeme("/* */", 0, 4).closed);
}

TEST(JsoncScanner, SkipSpaceAndComments) {
  struct Case {
    std::string text;
    std::size_t end;
    std::size_t next;
  };
  const Case cases[] = {
      {" \t\n\f\r:", 6, 5},                   // ASCII white space
      {" /* a */ // b\n\r// c\r :", 22, 21},  // comments of both kinds, a lone CR
      {"/*/ */x", 7, 6},                      // "/*/" does not close itself
      {"/* open", 7, 7},                      // an unclosed comment runs to the end
      {" // x\n:", 4, 4},                     // and so does one cut by the range end
      {" /: //", 6, 1},                       // a lone '/' is no comment
      {"x /* */", 7, 0},                      // code first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(skip_space_and_comments(c.text, 0, c.end), c.next);
  }
}

TEST(JsoncScanner, MemberValueStart) {
  struct Case {
    std::string text;  // a member name "k" first, so the name ends at 3
    std::size_t end;
    std::optional<std::size_t> value;
  };
  const Case cases[] = {
      {"\"k\" /* c */ : // d\n 1", 21, 20},
      {"\"k\":1", 5, 4},
      {"\"k\" : 1", 5, 5},                    // the value may start at the range end
      {"\"k\" : 1", 4, std::nullopt},         // a colon past the range end is not seen
      {"\"k\" /* : */ 1", 13, std::nullopt},  // nor one in a comment
      {"\"k\" 1", 5, std::nullopt},
      {"\"k\"", 3, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(member_value_start(c.text, 3, c.end), c.value);
  }
}

TEST(JsoncScanner, FindKeyPosition) {
  struct Case {
    std::string text;
    std::optional<std::size_t> pos;
  };
  const Case cases[] = {
      {R"({"a.b": 1})", 1},
      {R"({ // "a.b"
 "a.b": 1})",
       12},
      {R"({/* "a.b" */ "x": "\"a.b\"", "a.b": 2})", 29},
      {R"({"n": {"a.b": 1}})", std::nullopt},  // nested members are not found
      {R"({"x": "a.b", "a.b": 1})", 6},        // a value at depth 1 wins
      {R"({"x": ["a.b"]})", 7},                // brackets do not raise the depth
      {R"({"a\u002eb": 1})", std::nullopt},    // an escaped spelling does not match
      {R"({} {"a.b": 1})", 4},                 // a later root object is searched too
      {R"("a.b")", std::nullopt},              // depth 0
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(find_key_position(c.text, kKey), c.pos);
  }
}

TEST(JsoncScanner, JsonEscape) {
  EXPECT_EQ(json_escape("a\\b\"c\td\ne\rf"), R"(a\\b\"c\td\ne\rf)");
  EXPECT_EQ(json_escape(std::string("\x08\x0c\x1b\x01", 4)), R"(\u0008\u000c\u001b\u0001)");
  EXPECT_EQ(json_escape("/\x7f\xc3\xa9"), "/\x7f\xc3\xa9");
}

TEST(JsoncScanner, UpsertReplacesOnlyTheValue) {
  const std::string text =
      "// settings\n{\n  \"x\": 1, /* keep */\n  \"a.b\"  :\t\"old \\\" v\" // tail\n  ,\n}\n";
  auto r = upsert_string_key(text, kKey, "new", "<f>");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "// settings\n{\n  \"x\": 1, /* keep */\n  \"a.b\"  :\t\"new\" // tail\n  ,\n}\n");
  // The same value again leaves the text as it was.
  EXPECT_EQ(upsert_string_key(*r, kKey, "new", "<f>").value(), *r);
}

// JSONC allows a comment wherever white space may stand; the editors'
// readers take the member, so the scanner must too.
TEST(JsoncScanner, CommentsAroundTheColon) {
  const std::string cases[] = {
      "{\"a.b\" /* c */ : \"old\"}",
      "{\"a.b\" // c\n: \"old\"}",
      "{\"a.b\": /* c */ \"old\"}",
      "{\"a.b\": // c\n \"old\"}",
      "{\"a.b\"/**//**/:/**/\"old\"}",
      "{\f\"a.b\"\f:\f\"old\"\f}",  // form feeds: white space to the editors too
      // Lone CR line ends: the comment ends at the CR, the member follows.
      "{\r  // note\r  \"a.b\" // c\r : // d\r \"old\"\r}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    ASSERT_EQ(find_key_position(text, kKey), text.find("\"a.b\""));
    EXPECT_EQ(read_string_value(text, text.find("\"a.b\""), kKey), "old");
    auto r = upsert_string_key(text, kKey, "new", "<f>");
    ASSERT_TRUE(r) << r.error().display();
    std::string want = text;
    want.replace(want.find("\"old\""), 5, "\"new\"");
    EXPECT_EQ(*r, want);
    auto read = vosh_connectors::json5::parse(*r);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ((*read)[std::string(kKey)], "new");
  }
}

TEST(JsoncScanner, UpsertInsertsAfterTheFirstBrace) {
  auto one = upsert_string_key("{}", "k1", "v\x01/", "<f>");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, "{\n  \"k1\": \"v\\u0001/\",}");
  auto two = upsert_string_key(*one, "k2", "w", "<f>");
  EXPECT_EQ(two.value(), "{\n  \"k2\": \"w\",\n  \"k1\": \"v\\u0001/\",}");
  // The first object of a root array takes the member.
  EXPECT_EQ(upsert_string_key("[ {\"q\": 1} ]", kKey, "v", "<f>").value(),
            "[ {\n  \"a.b\": \"v\",\"q\": 1} ]");
  // Keys of a nested object only: a top-level member is inserted.
  EXPECT_EQ(upsert_string_key(R"({"n": {"a.b": "x"}})", kKey, "v", "<f>").value(),
            "{\n  \"a.b\": \"v\",\"n\": {\"a.b\": \"x\"}}");
}

TEST(JsoncScanner, UpsertErrors) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {R"({"a.b" /* c : "x"})", R"(expected ':' after "a.b")"},  // the colon is in the comment
      {R"({"a.b")", R"(expected ':' after "a.b")"},
      {R"({"x": "a.b", "a.b": "v"})", R"(expected ':' after "a.b")"},
      {R"({"a.b": null})", R"(expected string value for "a.b")"},
      {R"({"a.b": 3})", R"(expected string value for "a.b")"},
      {R"({"a.b": {}})", R"(expected string value for "a.b")"},
      {R"({"a.b": // "x"})", R"(expected string value for "a.b")"},
      {R"({"a.b": /* c */ 3})", R"(expected string value for "a.b")"},
      {R"({"a.b": )", R"(expected string value for "a.b")"},
      {R"({"a.b": "x\")", R"(unterminated string value for "a.b")"},
      {"[]", "no root '{' found in JSONC document"},
      {"42", "no root '{' found in JSONC document"},
      {"// {\n/* { */", "no root '{' found in JSONC document"},
      {"", "no root '{' found in JSONC document"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = upsert_string_key(c.text, kKey, "v", "<settings.json>");
    ASSERT_FALSE(r);
    const auto* e = r.error().get<vosh_core::VoshError::ConfigParse>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->path, "<settings.json>");
    EXPECT_EQ(e->message, c.message);
  }
}

TEST(JsoncScanner, ReadStringValue) {
  struct Case {
    std::string text;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {R"({"a.b" : "x\"\\\/\n\q"})", "x\"\\/\nq"},
      {R"({"a.b": "\u0068"})", "u0068"},  // \u stays undecoded
      {R"({"a.b": ""})", ""},
      {R"({"a.b": null})", std::nullopt},
      {R"({"a.b" "x"})", std::nullopt},
      {R"({"a.b" /* : */ "x"})", std::nullopt},
      {R"({"a.b": "x)", std::nullopt},
      {R"({"a.b": "x\)", std::nullopt},
      {R"({"a.b")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_string_value(c.text, 1, kKey), c.value);
  }
}

}  // namespace
