/*
 * Pins the shared JSON layer: parsing with a depth limit and cleaned-up error texts, reading a
 * record from object or array form, and writing strings, numbers and objects. Limits are tried
 * against parse_json, parse_ordered_json and JsonDocument::parse, because the three entry points
 * have to refuse the same input. Expected errors include the position, so changing an input text
 * usually shifts a column too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vosh_core/json.hpp"

using namespace vosh_core;

namespace {

// nested(2) gives "[[]]", so the argument equals the number of arrays open at the deepest point.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The error is assumed to be of the Json kind; the pointer from get is used without a check.
std::string json_error(const Result<nlohmann::json>& r) {
  EXPECT_FALSE(r);
  return r ? "" : r.error().get<VoshError::Json>()->text;
}

}  // namespace

TEST(ParseJson, DepthIsBoundedAt128) {
  EXPECT_TRUE(parse_json(nested(JSON_MAX_DEPTH)));
  EXPECT_TRUE(parse_ordered_json(nested(JSON_MAX_DEPTH)));
  // The 129th opening bracket is the first one over the limit, hence column 129.
  EXPECT_EQ(json_error(parse_json(nested(JSON_MAX_DEPTH + 1))),
            "recursion limit exceeded at line 1 column 129");
  // Far deeper input must still be a clean error, for every entry point.
  const std::string deep = std::string(1'000'000, '[');
  EXPECT_TRUE(json_error(parse_json(deep)).starts_with("recursion limit exceeded"));
  EXPECT_FALSE(parse_ordered_json(deep));
  EXPECT_FALSE(JsonDocument::parse(deep));
}

TEST(ParseJson, ErrorsLoseTheLibraryPrefixAndEndWithThePosition) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"{\n  \"a\": tru\n}",
       "syntax error while parsing value - invalid literal; last read: '\"a\": tru<U+000A>' at "
       "line 3 "
       "column 0"},
      {"[1,]",
       "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal at "
       "line 1 column 4"},
      {"[1e400]", "number overflow parsing '1e400' at line 1 column 7"},
      {"\"\xff\"",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: "
       "'\"\xff' at line 1 column 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_error(parse_json(c.text)), c.error) << c.text;
  }
  // A NUL would otherwise end the input early and drop what follows it.
  constexpr std::string_view with_nul("{}\0{\"a\": 1}", 12);
  // Column 3 is the NUL itself, directly after the two bytes of "{}", which would be a complete
  // document on their own.
  EXPECT_EQ(json_error(parse_json(with_nul)), "invalid character NUL at line 1 column 3");
  EXPECT_FALSE(parse_ordered_json(with_nul));
  EXPECT_FALSE(JsonDocument::parse(with_nul));
  try {
    (void)nlohmann::json(5).at("x");
  } catch (const std::exception& e) {
    // The library's message begins with a bracketed exception name and id, which json_error_text
    // removes.
    EXPECT_EQ(json_error_text(e), "cannot use at() with number");
  }
}

TEST(ParseJson, KeepsValuesAndTheLastOfRepeatedKeys) {
  // 18446744073709551615 is the largest 64-bit unsigned value; it must stay an integer, as a
  // double would round it.
  auto sorted = parse_json(R"({"b": 1, "a": [true, null, -2, 1.5, 18446744073709551615], "b": 2})");
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->dump(), R"({"a":[true,null,-2,1.5,18446744073709551615],"b":2})");
  // The repeated "z" keeps its first place but takes the last value whole, without merging the two
  // objects.
  auto ordered = parse_ordered_json(R"({"z": {"y": 1, "x": 2}, "a": 0, "z": {"k": 3}})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->dump(), R"({"z":{"k":3},"a":0})");
}

TEST(JsonRecordReader, ArrayFormHonoursDefaultsAndPresence) {
  struct Rec {
    std::string a;
    std::optional<double> b;
    std::uint32_t c = 9;
  };
  const auto read = [](std::string_view text) -> JsonResult<Rec> {
    VOSH_TRY(doc, JsonDocument::parse(text));
    Rec r;
    // The fields refer to members of r, and their order here is also the order of elements in
    // array form.
    const JsonField fields[] = {json_field("a", r.a), json_field("b", r.b, JsonPresence::Optional),
                                json_field("c", r.c, JsonPresence::Defaulted)};
    VOSH_TRY_VOID(read_json_record(doc, doc.root(), "Rec", fields));
    return r;
  };
  auto two = read(R"(["x", 2])");
  ASSERT_TRUE(two) << two.error().text;
  EXPECT_EQ(two->b, 2.0);
  EXPECT_EQ(two->c, 9u);
  // Optional lets a key be absent from an object, but in an array its slot has to be there. Only
  // the Defaulted "c" at the end could be left off, as in the two-element case above.
  auto one = read(R"(["x"])");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().text,
            "invalid length 1, expected struct Rec with 3 elements at line 1 column 5");
  auto obj = read(R"({"a": "x"})");
  ASSERT_TRUE(obj);
  EXPECT_FALSE(obj->b);
  // A number with a fraction part is refused for u32 even when its value is whole.
  auto negative = read(R"({"a": "x", "c": 1.0})");
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().text,
            "invalid type: floating point `1.0`, expected u32 at line 1 column 19");
}

TEST(JsonWriter, StringsNumbersAndTimes) {
  std::string s;
  // DEL and "/" pass unescaped, while the invalid byte 0xFF becomes U+FFFD, written as EF BF BD.
  append_json_string(s, "q\" b\\ \b\f\n\r\t \x01\x1f\x7f / é \xff");
  EXPECT_EQ(s, "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f / é \xEF\xBF\xBD\"");

  const std::pair<double, const char*> numbers[] = {
      {5.0, "5.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {1e20, "1e+20"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, text] : numbers) {
    EXPECT_EQ(format_json_f64(v), text);
    // The non-finite values give "null", on which std::stod would throw.
    if (std::isfinite(v)) {
      EXPECT_EQ(std::stod(format_json_f64(v)), v);
    }
  }

  std::string out;
  JsonObjectWriter w(out);
  w.str("a", "x").opt_str("b", std::nullopt).u64("c", 18446744073709551615ull);
  w.opt_time("t", parse_rfc3339("2025-03-01T09:30:05.5+00:00").value());
  ASSERT_TRUE(w.path("p", "/tmp/é"));
  // Unlike a plain string, a path with invalid UTF-8 is refused, and neither its key nor a comma
  // stays in the output.
  ASSERT_FALSE(w.path("q", std::string("/tmp/\xff")));
  w.finish();
  EXPECT_EQ(out, R"({"a":"x","b":null,"c":18446744073709551615,"t":"2025-03-01T09:30:05.500Z",)"
                 R"("p":"/tmp/é"})");
}
