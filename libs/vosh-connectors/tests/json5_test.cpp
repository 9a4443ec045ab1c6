/*
 * Feeds small texts to json5::parse and compares the outcome with a value built by nlohmann::json,
 * with the text the JSON writer gives back, or with an exact error message. Accepted forms, number
 * kinds, refusals and nesting depth each have their own test, and the tests share no state. A
 * failed ASSERT leaves the whole test, so later rows of a table are then not run; SCOPED_TRACE
 * tells which row it was.
 */
#include "formats/json5.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "vosh_core/json.hpp"

using nlohmann::json;
namespace json5 = vosh_connectors::json5;

namespace {

// Takes strict JSON, so an expected value never passes through the parser under test.
json std_json(const char* text) {
  return json::parse(text);
}

TEST(Json5, ReadsTheJson5Forms) {
  struct Case {
    const char* name;
    std::string text;
    json want;
  };
  // In the escapes row the explicit length 7 keeps the final NUL, where a std::string built from
  // the bare literal would end before it. An unknown escape such as \q yields the character
  // itself.
  const Case cases[] = {
      {"comments and trailing commas",
       "// head\n{ /* a */ \"a\": [1, 2,], // tail\n \"b\": {\"c\": true,}, }\n/* end */",
       std_json(R"({"a": [1, 2], "b": {"c": true}})")},
      {"unquoted and single-quoted names",
       "{a: 1, $b_2: 2, _c: 3, 'd e': 4, caf\u00e9: 5, \\u0061x: 6, null: 7, true: 8}",
       std_json(R"({"a": 1, "$b_2": 2, "_c": 3, "d e": 4, "café": 5, "ax": 6, "null": 7,
                    "true": 8})")},
      {"single-quoted strings", R"(['it"s', "it's", '\'', ''])",
       std_json(R"(["it\"s", "it's", "'", ""])")},
      {"escapes", R"(['\b\f\n\r\t\v\0', '\x41\u00e9\ud83d\ude00', '\q\/\\'])",
       json::array({std::string("\b\f\n\r\t\v\0", 7), "A\u00e9\U0001F600", "q/\\"})},
      {"line continuations", "['a\\\nb', 'c\\\r\nd', 'e\\\u2028f', 'raw\u2028sep\ttab']",
       json::array({"ab", "cd", "ef", "raw\u2028sep\ttab"})},
      {"white space", "\ufeff\u00a0\v\f\u2003[\u3000null\u2029]\r\n", json::array({nullptr})},
      {"duplicate names keep the last", "{a: 1, a: 2}", std_json(R"({"a": 2})")},
      {"nesting", "{a: {b: [{c: []}, {}]}}", std_json(R"({"a": {"b": [{"c": []}, {}]}})")},
      {"scalars at the root", " 'x' ", json("x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = json5::parse(c.text);
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(*v, c.want) << v->dump();
  }
}

// Dumped text is compared because nlohmann holds 5 and 5.0 to be equal, while the writer prints
// "5" and "5.0".
TEST(Json5, NumbersKeepTheirValueAndKind) {
  struct Case {
    const char* text;
    const char* rendered;  // as the JSON writer puts it back
  };
  // Hexadecimal numbers use the full 64 bits: up to 0xFFFFFFFFFFFFFFFF without a sign, and down to
  // -0x8000000000000000, the lowest signed value. A decimal too small for a double becomes 0.0,
  // whereas one too large, 1e400, is refused.
  const Case cases[] = {
      {"0x1F", "31"},
      {"0XfF", "255"},
      {"-0x10", "-16"},
      {"0xFFFFFFFFFFFFFFFF", "18446744073709551615"},
      {"-0x8000000000000000", "-9223372036854775808"},
      {"+1", "1"},
      {"-7", "-7"},
      {"0", "0"},
      {".5", "0.5"},
      {"+.5", "0.5"},
      {"5.", "5.0"},
      {"-5.e1", "-50.0"},
      {"1e3", "1000.0"},
      {"1.5E-2", "0.015"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1e-400", "0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json5::parse(c.text);
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(v->dump(), c.rendered);
  }
  // Past 64 bits a decimal integer becomes the double the JSON reader makes of it.
  const char* big = "123456789012345678901234";
  EXPECT_EQ(json5::parse(big)->dump(), json::parse(big).dump());
  EXPECT_TRUE(json5::parse(big)->is_number_float());
  EXPECT_TRUE(json5::parse("200000")->is_number_unsigned());
  EXPECT_TRUE(json5::parse("-1")->is_number_integer());
  EXPECT_TRUE(json5::parse("5.")->is_number_float());
}

TEST(Json5, RefusesWithPosition) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "unexpected end of input at line 1 column 1"},
      {"  // only a comment\n", "unexpected end of input at line 2 column 1"},
      {"{a: 1", "unexpected end of input at line 1 column 6"},
      {"{'a' 1}", "expected ':' at line 1 column 6"},
      {"{1: 2}", "expected a member name at line 1 column 2"},
      {"[1 2]", "expected ',' or ']' at line 1 column 4"},
      {"{a: 1 b: 2}", "expected ',' or '}' at line 1 column 7"},
      {"[1,,]", "unexpected character ',' at line 1 column 4"},
      {"1 2", "unexpected character '2' at line 1 column 3"},
      {"{\n  a: 1,\n  b: ?\n}", "unexpected character '?' at line 3 column 6"},
      {"{\r\n  \u00e9: %}", "unexpected character '%' at line 2 column 6"},
      {"[undefined]", "unexpected character 'u' at line 1 column 2"},
      {"01", "leading zeros are not allowed at line 1 column 1"},
      {"[1a]", "unexpected character 'a' at line 1 column 3"},
      {"NaN", "NaN and Infinity have no JSON form at line 1 column 1"},
      {"[-Infinity]", "NaN and Infinity have no JSON form at line 1 column 2"},
      {"0x", "expected hexadecimal digits at line 1 column 1"},
      {"0x10000000000000000", "hexadecimal number out of range at line 1 column 1"},
      {"-0x8000000000000001", "hexadecimal number out of range at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 1"},
      {"1e", "expected exponent digits at line 1 column 2"},
      {"-", "expected digits at line 1 column 1"},
      {"'abc", "unterminated string at line 1 column 1"},
      {"'a\nb'", "unescaped line break in string at line 1 column 3"},
      {"/* x", "unterminated block comment at line 1 column 1"},
      {R"("\ud800")", "high surrogate without its low half at line 1 column 2"},
      {R"("\udc00")", "lone low surrogate in \\u escape at line 1 column 2"},
      {R"("\u12")", "invalid \\u escape at line 1 column 6"},
      {R"("\x4")", "invalid \\x escape at line 1 column 2"},
      {R"("\1")", "invalid escape: digit after backslash at line 1 column 2"},
      {R"("\01")", "invalid escape: \\0 followed by a digit at line 1 column 2"},
      {"['\xff']", "invalid UTF-8 byte at line 1 column 3"},
      {"[1]\x01", "unexpected character 'U+0001' at line 1 column 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json5::parse(c.text);
    ASSERT_FALSE(v) << v->dump();
    ASSERT_NE(v.error().get<vosh_core::VoshError::Json>(), nullptr);
    EXPECT_EQ(v.error().get<vosh_core::VoshError::Json>()->text, c.error);
  }
}

TEST(Json5, NestingIsLimited) {
  const std::size_t limit = vosh_core::JSON_MAX_DEPTH;
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(json5::parse(nested(limit)));
  auto deep = json5::parse(nested(limit + 1));
  ASSERT_FALSE(deep);
  // The error points at the bracket that opens one level too many, not at the end of the input.
  EXPECT_EQ(deep.error().display(),
            "json: recursion limit exceeded at line 1 column " + std::to_string(limit + 1));
  // Objects count as well, and a long flat list is no nesting at all.
  std::string objects;
  // Runs limit + 1 times, and as many braces close the objects, so depth is the only fault in the
  // text.
  for (std::size_t i = 0; i <= limit; ++i) objects += "{a:";
  EXPECT_FALSE(json5::parse(objects + "1" + std::string(limit + 1, '}')));
  // These arrays are siblings, so the depth stays at two; a counter not lowered at each ']' would
  // keep growing here.
  std::string flat = "[";
  for (int i = 0; i < 10000; ++i) flat += "[],";
  EXPECT_TRUE(json5::parse(flat + "]"));
}

}  // namespace
