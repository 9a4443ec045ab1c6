/*
 * Checks the JSON scanners against readings that parse the same text into a tree. usage_by_tree
 * and tier_by_tree are the reference; extract_requested_tier, scan_usage and UsageScanner must
 * give the same result, including none for text that does not parse. Two tables pin awkward bodies
 * to written-out answers, and further tests compare the readings on long strings with an odd spot
 * at each offset and on 20000 generated documents. scan_in_pieces feeds UsageScanner small slices,
 * so the place where the input is cut must not show in the result.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json_scan.hpp"
#include "long_answers.hpp"
#include "tree_reading.hpp"
#include "usage.hpp"
#include "vosh_core/json.hpp"

namespace vosh_daemon {
namespace {

// The usage reading the scanner replaces, next to the tier reading in
// tree_reading.hpp.
std::optional<std::uint32_t> tree_count(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  // A count is a whole number from 0 to 4294967295. 4294967296 gives nothing, and so does 1e2,
  // which the parser stores as a float.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(v);
  } else if (it->is_number_integer() && it->get<std::int64_t>() == 0) {
    // The parser stores -0 as a signed integer, so the unsigned branch misses it although its
    // value is a valid zero.
    return 0;
  }
  // Nothing, unlike 0, leaves a count found earlier in place: the caller assigns only when there
  // is a value.
  return std::nullopt;
}

// Visits the tree depth first, an object's own members before its children. The model is the first
// usable one met, because it is set once; the counts are the last ones met, because each new value
// overwrites. For {"a":{"input_tokens":3},"prompt_tokens":9} the 9 is stored first and the nested
// 3 replaces it.
void tree_walk(const nlohmann::json& value, Usage& u) {
  if (value.is_array()) {
    for (const auto& item : value) tree_walk(item, u);
    return;
  }
  if (!value.is_object()) return;
  // An empty name, or one over MODEL_NAME_LIMIT bytes once its escapes are decoded, is passed over
  // without ending the search, so a nested object may still supply the model.
  if (!u.model) {
    const auto it = value.find("model");
    if (it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty() &&
        it->get_ref<const std::string&>().size() <= MODEL_NAME_LIMIT) {
      u.model = it->get<std::string>();
    }
  }
  // When one object has both spellings, input_tokens and output_tokens win, since they are read
  // second.
  if (auto v = tree_count(value, "prompt_tokens")) u.tokens_in = *v;
  if (auto v = tree_count(value, "input_tokens")) u.tokens_in = *v;
  if (auto v = tree_count(value, "completion_tokens")) u.tokens_out = *v;
  if (auto v = tree_count(value, "output_tokens")) u.tokens_out = *v;
  // The parser's objects iterate in sorted key order, not in text order, and hold only the last of
  // repeated keys. So in {"z":{"prompt_tokens":1},"a":{"prompt_tokens":2}} the member a is walked
  // first and the result is 1.
  for (const auto& [key, member] : value.items()) tree_walk(member, u);
}

// Nothing means that the text did not parse. Valid JSON without any usage, such as 17, gives a
// Usage with no model and both counts 0.
std::optional<Usage> usage_by_tree(std::string_view text) {
  auto parsed = vosh_core::parse_json(text);
  if (!parsed) return std::nullopt;
  Usage u;
  tree_walk(*parsed, u);
  return u;
}

// Inside the outer object of the table's bodies, 127 levels make a depth of 128, which is
// accepted, and 128 levels make 129, which is not.
std::string nested(std::size_t levels, std::string_view inner) {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// `n` bytes of model name, written plainly or each as a "\u006d" escape.
std::string name_of(std::size_t n) {
  return std::string(n, 'm');
}
// Six bytes of source stand for one decoded byte, so 256 escapes take 1536 bytes of text and still
// make a name of 256. That shows whether the limit is applied to the decoded name.
std::string escaped_name_of(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "\\u006d";
  return out;
}
std::string model_member(std::string_view value) {
  return "\"model\":\"" + std::string(value) + "\"";
}

// The tier is empty both for a body that is not valid JSON and for one without a usable top-level
// model.
struct TierCase {
  const char* name;
  std::string body;
  std::optional<std::string> tier;
};

// Failure output and test lists show the case's name instead of its raw bytes.
void PrintTo(const TierCase& c, std::ostream* os) {
  *os << c.name;
}

class RequestedModel : public testing::TestWithParam<TierCase> {};

// Both readings are held to the table's answer and not just to each other, so a mistake they share
// still fails.
TEST_P(RequestedModel, MatchesTheTreeReading) {
  const auto& c = GetParam();
  EXPECT_EQ(extract_requested_tier(c.body), c.tier);
  EXPECT_EQ(tier_by_tree(c.body), c.tier);
}

// Just over 1 MiB of messages, each with a nested model that must not be taken, before the one
// top-level model at the very end. Each repeated turn ends with a comma, so the closing message is
// added without one.
const std::string big_history = [] {
  std::string body = R"({"messages":[)";
  while (body.size() < (1u << 20)) {
    body += R"({"role":"user","model":"not-this","content":"a long turn, caf\u00e9 \"quoted\" )";
    body += "\xe2\x98\x83 text\"},";
  }
  body += R"({"role":"user","content":"last"}],"model":"big"})";
  return body;
}();

INSTANTIATE_TEST_SUITE_P(
    AwkwardBodies, RequestedModel,
    testing::Values(
        TierCase{"plain", R"({"model":"gpt-4o","stream":true})", "gpt-4o"},
        TierCase{"escaped_key", R"({"mod\u0065l":"m"})", "m"},
        TierCase{"upper_hex_escape_in_key", R"({"\u006Dodel":"m"})", "m"},
        TierCase{"other_key_spelling", R"({"Model":"m","model ":"n"})", std::nullopt},
        TierCase{"escapes_in_value", R"({"model":"a\"b\\c\/d\n\t"})", "a\"b\\c/d\n\t"},
        TierCase{"unicode_escapes_in_value", R"({"model":"caf\u00e9 \ud83d\ude00"})",
                 "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        TierCase{"escaped_nul_in_value", R"({"model":"a\u0000b"})", std::string("a\0b", 3)},
        TierCase{"lone_high_surrogate", R"({"model":"\ud83d"})", std::nullopt},
        TierCase{"lone_low_surrogate", R"({"model":"\ude00"})", std::nullopt},
        TierCase{"short_unicode_escape", R"({"model":"\u00e"})", std::nullopt},
        TierCase{"unknown_escape", R"({"model":"\x41"})", std::nullopt},
        TierCase{"raw_tab_in_value", "{\"model\":\"a\tb\"}", std::nullopt},
        TierCase{"utf8_in_value", "{\"model\":\"\xf0\x9f\x98\x80\"}", "\xf0\x9f\x98\x80"},
        TierCase{"invalid_utf8_elsewhere", "{\"model\":\"m\",\"x\":\"\xff\"}", std::nullopt},
        TierCase{"overlong_utf8", "{\"model\":\"m\",\"x\":\"\xc0\x80\"}", std::nullopt},
        TierCase{"encoded_surrogate", "{\"model\":\"m\",\"x\":\"\xed\xa0\x80\"}", std::nullopt},
        TierCase{"cut_utf8", "{\"model\":\"m\",\"x\":\"\xe2\x98\"}", std::nullopt},
        TierCase{"only_nested_models", R"({"messages":[{"model":"inner"}],"x":{"model":"y"}})",
                 std::nullopt},
        TierCase{"nested_before_top", R"({"x":{"model":"inner"},"model":"top"})", "top"},
        TierCase{"duplicate_last_wins", R"({"model":"a","model":"b"})", "b"},
        TierCase{"duplicate_last_not_a_string", R"({"model":"a","model":1})", std::nullopt},
        TierCase{"duplicate_last_empty", R"({"model":"a","model":""})", std::nullopt},
        TierCase{"duplicate_after_null", R"({"model":null,"model":"b"})", "b"},
        TierCase{"duplicate_spelled_with_escape", R"({"model":"a","mod\u0065l":"b"})", "b"},
        TierCase{"model_an_object", R"({"model":{"model":"m"}})", std::nullopt},
        TierCase{"model_an_array", R"({"model":["m"]})", std::nullopt},
        TierCase{"model_true", R"({"model":true})", std::nullopt},
        TierCase{"string_body", R"("model")", std::nullopt},
        TierCase{"number_body", "42", std::nullopt}, TierCase{"null_body", "null", std::nullopt},
        TierCase{"empty_object", "{}", std::nullopt},
        TierCase{"byte_order_mark", "\xef\xbb\xbf{\"model\":\"m\"}", "m"},
        TierCase{"broken_byte_order_mark", "\xef\xbb{\"model\":\"m\"}", std::nullopt},
        TierCase{"json_white_space", " \t\r\n{ \"model\" \n: \"m\" ,\"x\" : [ 1 , 2 ] } \r\n", "m"},
        TierCase{"form_feed_is_not_white_space", "\f{\"model\":\"m\"}", std::nullopt},
        TierCase{"no_break_space_is_not_white_space", "{\"model\":\"m\"}\xc2\xa0", std::nullopt},
        TierCase{"trailing_garbage", R"({"model":"m"}x)", std::nullopt},
        TierCase{"two_documents", R"({"model":"m"}{})", std::nullopt},
        TierCase{"trailing_comma", R"({"model":"m",})", std::nullopt},
        TierCase{"nul_after_the_document", std::string("{\"model\":\"m\"}\0", 14), std::nullopt},
        TierCase{"unclosed", R"({"model":"m")", std::nullopt},
        TierCase{"bad_array_later", R"({"model":"m","x":[1,2,]})", std::nullopt},
        TierCase{"leading_zero", R"({"model":"m","x":01})", std::nullopt},
        TierCase{"bare_minus", R"({"model":"m","x":-})", std::nullopt},
        TierCase{"missing_fraction", R"({"model":"m","x":1.})", std::nullopt},
        TierCase{"missing_exponent", R"({"model":"m","x":1e+})", std::nullopt},
        TierCase{"cut_literal", R"({"model":"m","x":tru})", std::nullopt},
        TierCase{"single_quotes", R"({'model':"m"})", std::nullopt},
        TierCase{"float_overflow", R"({"model":"m","x":1e400})", std::nullopt},
        TierCase{"negative_float_overflow", R"({"model":"m","x":-1.5E+999})", std::nullopt},
        TierCase{"float_underflow_is_fine", R"({"model":"m","x":1e-400})", "m"},
        TierCase{"exponent_with_many_zeros",
                 R"({"model":"m","x":1e0000000000000000000000000000000000000001})", "m"},
        TierCase{"integer_too_long_for_a_double",
                 "{\"model\":\"m\",\"x\":" + std::string(400, '9') + "}", std::nullopt},
        TierCase{"integer_past_64_bits", "{\"model\":\"m\",\"x\":" + std::string(300, '9') + "}",
                 "m"},
        TierCase{"deepest_nesting_allowed", "{\"model\":\"m\",\"x\":" + nested(127, "") + "}", "m"},
        TierCase{"nesting_too_deep", "{\"model\":\"m\",\"x\":" + nested(128, "") + "}",
                 std::nullopt},
        TierCase{"huge_chat_history", big_history, "big"},
        TierCase{"name_at_the_length_limit", "{" + model_member(name_of(256)) + "}", name_of(256)},
        TierCase{"name_past_the_length_limit", "{" + model_member(name_of(257)) + "}",
                 std::nullopt},
        TierCase{"escaped_name_at_the_length_limit", "{" + model_member(escaped_name_of(256)) + "}",
                 name_of(256)},
        TierCase{"escaped_name_past_the_length_limit",
                 "{" + model_member(escaped_name_of(257)) + "}", std::nullopt},
        TierCase{"escape_takes_the_name_past_the_limit",
                 "{" + model_member(name_of(255) + "\\u00e9") + "}", std::nullopt},
        TierCase{"long_name_then_a_short_one",
                 "{" + model_member(name_of(300)) + "," + model_member("b") + "}", "b"},
        TierCase{"short_name_then_a_long_one",
                 "{" + model_member("b") + "," + model_member(name_of(300)) + "}", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// What UsageScanner gives for `text` fed `piece` bytes at a time.
std::optional<Usage> scan_in_pieces(std::string_view text, std::size_t piece) {
  // The piece size must be above 0, or the loop would not advance. substr shortens the last slice,
  // so 5 bytes in pieces of 2 are fed as 2, 2 and 1; an empty text reaches finish without any
  // feed.
  UsageScanner scanner;
  for (std::size_t at = 0; at < text.size(); at += piece) scanner.feed(text.substr(at, piece));
  return scanner.finish();
}

struct UsageScanCase {
  const char* name;
  std::string body;
  Usage usage;
};

void PrintTo(const UsageScanCase& c, std::ostream* os) {
  *os << c.name;
}

class UsageScanTable : public testing::TestWithParam<UsageScanCase> {};

// Pieces of 1, 2 and 5 bytes cut escapes, names and numbers at many different places; each size
// must give the table's answer, as must the reading of the whole text.
TEST_P(UsageScanTable, MatchesTheTreeReading) {
  const auto& c = GetParam();
  EXPECT_EQ(extract_usage_and_model(c.body), c.usage);
  EXPECT_EQ(scan_usage(c.body), usage_by_tree(c.body));
  for (const std::size_t piece : {1, 2, 5}) EXPECT_EQ(scan_in_pieces(c.body, piece), c.usage);
}

// Some results follow from the tree's rules and not from the text order. A repeated usage of null
// replaces the earlier object, so its 5 and 6 are gone. The name a sorts before a followed by a
// NUL, so the model is "first" although it is written second. A count of 1e2 is a float and leaves
// 0.
INSTANTIATE_TEST_SUITE_P(
    AwkwardAnswers, UsageScanTable,
    testing::Values(
        UsageScanCase{"repeated_member_drops_the_earlier_counts",
                      R"({"usage":{"prompt_tokens":5,"completion_tokens":6},"usage":null})",
                      {std::nullopt, 0, 0}},
        UsageScanCase{"repeated_count_keeps_the_last",
                      R"({"prompt_tokens":5,"prompt_tokens":"x","output_tokens":1,)"
                      R"("output_tokens":2})",
                      {std::nullopt, 0, 2}},
        UsageScanCase{"repeated_model_object_then_string",
                      R"({"model":{"model":"inner"},"model":"outer"})",
                      {"outer", 0, 0}},
        UsageScanCase{"repeated_model_string_then_object",
                      R"({"model":"outer","model":{"model":"inner"}})",
                      {"inner", 0, 0}},
        UsageScanCase{"nested_counts_in_member_order",
                      R"({"z":{"prompt_tokens":1},"a":{"prompt_tokens":2}})",
                      {std::nullopt, 1, 0}},
        UsageScanCase{"own_counts_before_nested",
                      R"({"a":{"input_tokens":3},"prompt_tokens":9})",
                      {std::nullopt, 3, 0}},
        UsageScanCase{"escaped_member_names",
                      R"({"mod\u0065l":"m","usage":{"output\u005ftokens":5}})",
                      {"m", 0, 5}},
        UsageScanCase{"member_names_that_differ_after_a_nul",
                      R"({"a\u0000":{"model":"second"},"a":{"model":"first"}})",
                      {"first", 0, 0}},
        UsageScanCase{"minus_zero_and_large_numbers",
                      R"({"prompt_tokens":-0,"completion_tokens":1e2,"x":18446744073709551616})",
                      {std::nullopt, 0, 0}},
        UsageScanCase{
            "count_an_object", R"({"prompt_tokens":{"prompt_tokens":4}})", {std::nullopt, 4, 0}},
        UsageScanCase{"scalar_document", "17", {std::nullopt, 0, 0}},
        UsageScanCase{"model_at_the_length_limit",
                      "{" + model_member(name_of(256)) + "}",
                      {name_of(256), 0, 0}},
        UsageScanCase{"model_past_the_length_limit_gives_way_to_a_nested_one",
                      "{" + model_member(name_of(257)) +
                          R"(,"choices":[{"model":"inner","usage":{"output_tokens":4}}]})",
                      {"inner", 0, 4}},
        UsageScanCase{"escape_takes_the_model_past_the_limit",
                      "{" + model_member(name_of(255) + "\\u00e9") + "}",
                      {std::nullopt, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// Size alone must not make the scanner give up: about 3 MB of numbers pass through it before the
// model and the usage arrive at the end.
TEST(UsageScanner, ReadsADocumentOfAnyLengthKeepingOnlyWhatMatters) {
  const std::string embeddings = embeddings_answer();
  ASSERT_GT(embeddings.size(), 3'000'000u);
  const Usage expected{"text-embedding-3-small", 4321, 0};
  EXPECT_EQ(scan_usage(embeddings), expected);
  // 65543 is 7 more than a multiple of 64, so each cut falls 7 bytes further into a 64-byte block
  // than the one before.
  for (const std::size_t piece : {std::size_t{4096}, std::size_t{65536 + 7}}) {
    EXPECT_EQ(scan_in_pieces(embeddings, piece), expected) << piece;
  }

  // Texts that the whole reading takes but that would make the scanner keep
  // more than its limit: it reads them as none.
  std::string carriers = "{";
  for (int i = 0; i < 2000; ++i) {
    carriers += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + R"(":{"model":"m"})";
  }
  carriers += "}";
  const std::string long_name =
      R"({")" + std::string(USAGE_SCAN_KEEP_LIMIT + 1, 'n') + R"(":{"prompt_tokens":1}})";
  const std::string long_number = R"({"x":0.)" + std::string(2000, '1') + "}";
  for (const std::string& text : {carriers, long_name, long_number}) {
    // The text must be readable as a whole first; otherwise a result of none from the pieces could
    // simply mean invalid JSON.
    ASSERT_TRUE(scan_usage(text));
    EXPECT_EQ(scan_in_pieces(text, 4096), std::nullopt);
  }
}

// Random documents built from the members that matter, then some bytes
// changed, against the tree readings.
class Documents {
 public:
  explicit Documents(std::uint32_t seed) : rng_(seed) {}

  std::string next() {
    std::string text;
    // One document in eight starts with a byte order mark, which the readers accept when it is
    // whole. One in three is then edited, and an edit can hit the mark too.
    if (pick(8) == 0) text += "\xef\xbb\xbf";
    value(text, 0);
    if (pick(3) == 0) mutate(text);
    return text;
  }

 private:
  // Uniform over 0 to n - 1. n must be at least 1, since n - 1 would wrap for 0.
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  void space(std::string& out) {
    static const char* const spaces[] = {"", "", "", " ", "\n\t", "\r\n  "};
    out += spaces[pick(std::size(spaces))];
  }

  void value(std::string& out, int depth) {
    // The numbers sit at the edges of what a count accepts: 4294967295 is the largest, 4294967296
    // is one too many, and 1e400 makes the whole document invalid because it overflows a double.
    static const char* const scalars[] = {"0",
                                          "-0",
                                          "5",
                                          "4294967295",
                                          "4294967296",
                                          "-1",
                                          "3.0",
                                          "1e2",
                                          "1e400",
                                          "-0.0",
                                          "18446744073709551616",
                                          "true",
                                          "false",
                                          "null",
                                          R"("")",
                                          R"("m")",
                                          R"("gpt-4o")",
                                          R"("caf\u00e9")",
                                          R"("\ud83d\ude00")",
                                          R"("a\"b")",
                                          "\"\xe2\x98\x83\"",
                                          R"("\u0000")"};
    // 0 makes an object, 1 an array and the rest a scalar. From depth 6 on the kind is fixed to a
    // scalar, which ends the recursion.
    const std::size_t kind = depth > 5 ? 2 : pick(5);
    space(out);
    // At the top, three in four would-be scalars become objects instead, so an object comes out
    // with a chance of 1/5 + 3/5 * 3/4 = 13/20. Without this, more than half of the documents
    // would be a lone scalar.
    if (kind == 0 || (depth == 0 && kind != 1 && pick(4) != 0)) {
      static const char* const keys[] = {"model",
                                         "mod\\u0065l",
                                         "usage",
                                         "prompt_tokens",
                                         "input_tokens",
                                         "completion_tokens",
                                         "output_tokens",
                                         "a",
                                         "b",
                                         "message",
                                         "choices",
                                         "a\\u0000"};
      out += '{';
      const std::size_t n = pick(5);
      for (std::size_t i = 0; i < n; ++i) {
        if (i != 0) out += ',';
        space(out);
        out += '"';
        out += keys[pick(std::size(keys))];
        out += '"';
        space(out);
        out += ':';
        value(out, depth + 1);
      }
      space(out);
      out += '}';
    } else if (kind == 1) {
      out += '[';
      const std::size_t n = pick(4);
      for (std::size_t i = 0; i < n; ++i) {
        if (i != 0) out += ',';
        value(out, depth + 1);
      }
      out += ']';
    } else {
      out += scalars[pick(std::size(scalars))];
    }
    space(out);
  }

  void mutate(std::string& text) {
    // sizeof gives the number of entries, because the array is filled from single characters and
    // has no terminator; the NUL in it is one of the bytes to write.
    static const char bytes[] = {'{', '}', '[', ']',  '"',    '\\',   ',',    ':',    ' ',  '0',
                                 '-', 'e', 'u', '\0', '\x01', '\x80', '\xc3', '\xff', '\t', '\f'};
    const std::size_t edits = 1 + pick(2);
    // A cut at offset 0 empties the text, and pick must not be called with 0, so the loop checks
    // before each edit.
    for (std::size_t e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = pick(text.size());
      switch (pick(4)) {
        case 0:
          text.erase(at, 1);
          break;
        case 1:
          text.insert(at, 1, bytes[pick(sizeof bytes)]);
          break;
        case 2:
          text[at] = bytes[pick(sizeof bytes)];
          break;
        default:
          text.resize(at);
      }
    }
  }

  std::mt19937 rng_;
};

// Long strings are checked 64 bytes at a time: every awkward byte sequence at
// every offset around the block edges, in a key and in a skipped value.
TEST(JsonScan, AgreesWithTheTreeOnLongStringsWithAnAwkwardSpotAnywhere) {
  // A lone backslash forms an invalid escape with the letter after it, but at offset 150 it is
  // followed by the closing quote and hides it. Five backslashes and a quote are two escaped
  // backslashes and an escaped quote, so there the string goes on.
  const std::vector<std::string> spots = {
      R"(\")",   R"(\\)", R"(\n)", R"(\u00e9)", R"(\ud83d\ude00)",
      R"(\\\")", R"(\x)", "\x01",  "\x7f",      "\xc3\xa9",
      "\xff",    "\"",    R"(\)",  R"(\\\\\")"};
  for (const auto& spot : spots) {
    // The string starts at byte 12 of the first document and at byte 2 of the second, so the spot
    // passes bytes 64 and 128 of the text in both.
    for (std::size_t at = 0; at <= 150; ++at) {
      std::string text(150, 'a');
      text.insert(at, spot);
      for (const std::string& doc : {R"({"content":")" + text + R"(","model":"m"})",
                                     R"({")" + text + R"(":1,"model":"m"})"}) {
        SCOPED_TRACE(testing::PrintToString(doc));
        ASSERT_EQ(extract_requested_tier(doc), tier_by_tree(doc));
        ASSERT_EQ(scan_usage(doc), usage_by_tree(doc));
        ASSERT_EQ(scan_in_pieces(doc, 1), usage_by_tree(doc));
        ASSERT_EQ(scan_in_pieces(doc, 64), usage_by_tree(doc));
      }
    }
  }
}

TEST(JsonScan, AgreesWithTheTreeOnRandomDocuments) {
  Documents docs(20261226);
  std::size_t valid = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string text = docs.next();
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(extract_requested_tier(text), tier_by_tree(text));
    const auto tree = usage_by_tree(text);
    ASSERT_EQ(scan_usage(text), tree);
    ASSERT_EQ(scan_in_pieces(text, 1), tree);
    ASSERT_EQ(scan_in_pieces(text, 3), tree);
    if (tree) ++valid;
  }
  // Both halves of the input space were reached.
  EXPECT_GT(valid, 2000u);
  // Were nearly all documents valid, or nearly all invalid, agreement would say little about the
  // other kind.
  EXPECT_LT(valid, 18000u);
}

}  // namespace
}  // namespace vosh_daemon
