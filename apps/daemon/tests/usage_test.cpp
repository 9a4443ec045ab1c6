/*
 * Checks how facts about a request and its answer are read: routing headers by
 * parse_vosh_headers(), the requested model by extract_requested_tier(), and model and token
 * counts by extract_usage_and_model() or, piece by piece, by UsageReader. Most tests walk a table
 * of inputs with expected results, where bad input gives defaults or unset values rather than an
 * error. The last test runs each body through both body readers and demands the same result
 * however the bytes are cut.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "usage.hpp"
#include "vosh_headers.hpp"

namespace vosh_daemon {
namespace {

namespace http = boost::beast::http;

// insert() adds a second field when a name repeats, whereas set() would replace the first. The
// case with two "x-vosh-model-used" headers depends on both being there.
http::fields make_fields(const std::vector<std::pair<std::string, std::string>>& pairs) {
  http::fields f;
  for (const auto& [name, value] : pairs) f.insert(name, value);
  return f;
}

// An answer without routing headers is normal input: each fact has a default, and the classifier
// fields stay unset.
TEST(VoshHeaders, DefaultsWithoutRoutingHeaders) {
  const auto p = parse_vosh_headers(make_fields({{"content-type", "application/json"}}));
  EXPECT_EQ(p.model_used, "unknown");
  EXPECT_EQ(p.tier_used, "vosh-fast");
  EXPECT_EQ(p.cost_usd, 0.0);
  EXPECT_FALSE(p.classifier_category);
  EXPECT_FALSE(p.classifier_confidence);
  EXPECT_TRUE(p.engines_applied.empty());
  EXPECT_TRUE(p.candidates_considered.empty());
  EXPECT_EQ(p.latency_ms, 0u);
}

struct ModelTierCase {
  const char* what;
  // A list of pairs keeps repeated names and their order, which a map would lose.
  std::vector<std::pair<std::string, std::string>> headers;
  const char* model;
  const char* tier;
};

// The model comes from "x-vosh-model-used", then "x-vosh-model", then "unknown". The tier comes
// from "x-vosh-tier-used", then "x-vosh-original-model", then the optimization word, then
// "vosh-fast".
TEST(VoshHeaders, ModelAndTierFallbacks) {
  // An empty or non-ASCII value counts as absent, so the next header is tried. When a name
  // repeats, the first value alone decides: an empty one followed by "late" gives "unknown".
  // Header names match in any case, but the optimization word does not, so "Balanced" ends as
  // "vosh-fast".
  const ModelTierCase cases[] = {
      {"empty model-used falls back",
       {{"x-vosh-model-used", ""}, {"x-vosh-model", "m2"}},
       "m2",
       "vosh-fast"},
      {"model-used wins", {{"x-vosh-model", "m2"}, {"X-Vosh-Model-Used", "m1"}}, "m1", "vosh-fast"},
      {"non-ASCII value is absent",
       {{"x-vosh-model-used", "caf\xc3\xa9"}, {"x-vosh-model", "m"}},
       "m",
       "vosh-fast"},
      {"only the first value counts",
       {{"x-vosh-model-used", ""}, {"x-vosh-model-used", "late"}},
       "unknown",
       "vosh-fast"},
      {"value kept untrimmed", {{"x-vosh-model-used", "a\tb"}}, "a\tb", "vosh-fast"},
      {"balanced", {{"x-vosh-optimization", "balanced"}}, "unknown", "vosh-standard"},
      {"quality", {{"x-vosh-optimization", "quality"}}, "unknown", "vosh-reasoning"},
      {"case-sensitive", {{"x-vosh-optimization", "Balanced"}}, "unknown", "vosh-fast"},
      {"other word", {{"x-vosh-optimization", "cheap"}}, "unknown", "vosh-fast"},
      {"tier-used wins",
       {{"x-vosh-optimization", "quality"}, {"x-vosh-tier-used", "vosh-standard"}},
       "unknown",
       "vosh-standard"},
      {"original-model wins over optimization",
       {{"x-vosh-optimization", "quality"}, {"x-vosh-original-model", "gpt-x"}},
       "unknown",
       "gpt-x"},
      {"tier-used over original-model",
       {{"x-vosh-original-model", "gpt-x"}, {"x-vosh-tier-used", "t"}},
       "unknown",
       "t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto p = parse_vosh_headers(make_fields(c.headers));
    EXPECT_EQ(p.model_used, c.model);
    EXPECT_EQ(p.tier_used, c.tier);
    // The pair-list form the forwarding client yields reads the same.
    const auto q = parse_vosh_headers(c.headers);
    // The list keeps names as written, so the parser itself must match "X-Vosh-Model-Used" without
    // regard to case.
    EXPECT_EQ(q.model_used, c.model);
    EXPECT_EQ(q.tier_used, c.tier);
  }
}

// The whole text must be one decimal number. Signs, exponents and a bare leading or trailing point
// are accepted, while spaces, currency signs, hex and the words for infinity and NaN are not.
// "1e999" is too large for a double and gives nothing instead of infinity.
TEST(VoshHeaders, CostParsesOnlyABareDecimal) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"0.0125", 0.0125},
      {"-1.5", -1.5},
      {"+2", 2.0},
      {"1e-3", 0.001},
      {".5", 0.5},
      {"5.", 5.0},
      {"0.0125 ", std::nullopt},
      {" 1", std::nullopt},
      {"$0.01", std::nullopt},
      {"inf", std::nullopt},
      {"NaN", std::nullopt},
      {"1e", std::nullopt},
      {"0x10", std::nullopt},
      {"1e999", std::nullopt},
      {".", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    // The comparison is exact, so the text must convert to the same double as the literal beside
    // it.
    EXPECT_EQ(parse_decimal_f64(text), expected);
  }
  EXPECT_EQ(parse_vosh_headers(make_fields({{"x-vosh-cost-usd", "0.0125"}})).cost_usd, 0.0125);
  // A cost that does not parse becomes 0.0, the same as when the header is missing.
  EXPECT_EQ(parse_vosh_headers(make_fields({{"x-vosh-cost-usd", "USD 1"}})).cost_usd, 0.0);
}

struct ClassifierCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> headers;
  // Unset and "" are different results here: an empty category was given, an unset one was not.
  std::optional<std::string> category;
  std::optional<double> confidence;
};

// The two fields are judged separately, so a confidence of the wrong type does not discard a good
// category.
TEST(VoshHeaders, ClassifierOutputAndCategory) {
  // The category header is used only when the object gives no string category. An empty string
  // still counts as one, so "" wins over "chat", while the number 3 gives way to it. The 20000
  // open brackets must fail as a parse error, since recursing once per bracket without a bound
  // could exhaust the stack.
  const ClassifierCase cases[] = {
      {"object wins over category header",
       {{"x-vosh-classifier-output", R"({"category":"code","confidence":0.876})"},
        {"x-vosh-category", "chat"}},
       "code",
       0.876},
      {"integer confidence",
       {{"x-vosh-classifier-output", R"({"confidence":1})"}},
       std::nullopt,
       1.0},
      {"confidence as string is ignored",
       {{"x-vosh-classifier-output", R"({"category":"code","confidence":"0.9"})"}},
       "code",
       std::nullopt},
      {"empty category string counts",
       {{"x-vosh-classifier-output", R"({"category":""})"}, {"x-vosh-category", "chat"}},
       "",
       std::nullopt},
      {"not JSON: category header",
       {{"x-vosh-classifier-output", "code 0.9"}, {"x-vosh-category", "chat"}},
       "chat",
       std::nullopt},
      {"not an object", {{"x-vosh-classifier-output", R"(["code"])"}}, std::nullopt, std::nullopt},
      {"non-string category falls back",
       {{"x-vosh-classifier-output", R"({"category":3})"}, {"x-vosh-category", "chat"}},
       "chat",
       std::nullopt},
      {"deep nesting is refused, not a crash",
       {{"x-vosh-classifier-output", std::string(20000, '[')}},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto p = parse_vosh_headers(make_fields(c.headers));
    EXPECT_EQ(p.classifier_category, c.category);
    EXPECT_EQ(p.classifier_confidence, c.confidence);
  }
}

TEST(VoshHeaders, ListsAreSplitTrimmedAndKeepOrder) {
  // The first list splits into " cache ", an empty part and " router" with a tab. Trimming and
  // dropping empty parts leaves two names. "b,a" must not come out sorted, and a list of nothing
  // but separators is empty.
  const auto p = parse_vosh_headers(make_fields(
      {{"x-vosh-engines-applied", " cache ,, router\t"}, {"x-vosh-candidates", "b,a"}}));
  EXPECT_EQ(p.engines_applied, (std::vector<std::string>{"cache", "router"}));
  EXPECT_EQ(p.candidates_considered, (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(parse_vosh_headers(make_fields({{"x-vosh-candidates", " , "}}))
                  .candidates_considered.empty());
}

TEST(RequestedTier, OnlyANonEmptyStringModel) {
  // Only a "model" directly in a top-level object counts, not one inside a message or under an
  // array. Spaces within the name are kept, so " spaced " comes back as it is.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"model":"gpt-4o","messages":[]})", "gpt-4o"},
      {R"( {"model":" spaced "} )", " spaced "},
      {R"({"model":4})", std::nullopt},
      {R"({"model":""})", std::nullopt},
      {R"({"messages":[{"model":"inner"}]})", std::nullopt},
      {R"([{"model":"x"}])", std::nullopt},
      {"model=gpt", std::nullopt},
      {"", std::nullopt},
      {std::string(200000, '['), std::nullopt},
  };
  for (const auto& [body, expected] : cases) {
    // The trace is cut to 40 characters, or a failure on the last case would print 200000
    // brackets.
    SCOPED_TRACE(body.substr(0, 40));
    EXPECT_EQ(extract_requested_tier(body), expected);
  }
}

struct UsageCase {
  const char* what;
  std::string body;
  // Listed as model, tokens in, tokens out. An unset model means none was found, while a count of
  // 0 may be either missing or a real zero.
  Usage expected;
};

// Within one document the first non-empty model wins, but the last count does. An object's own
// model goes before nested ones, and members are visited in byte order of their names, not in the
// order written: "a" is visited before "z" even though "z" stands first in the text.
TEST(UsageExtraction, JsonDocuments) {
  // A count must be a whole number from 0 to 4294967295; others are passed over, including 3.0 and
  // "3". In the array case the walk keeps the model "first" but ends with 2 prompt tokens, from
  // the second object.
  const UsageCase cases[] = {
      {"openai usage",
       R"({"model":"m","usage":{"prompt_tokens":10,"completion_tokens":5}})",
       {"m", 10, 5}},
      {"anthropic usage",
       R"({"model":"m","usage":{"input_tokens":10,"output_tokens":5}})",
       {"m", 10, 5}},
      {"input_tokens wins over prompt_tokens",
       R"({"usage":{"prompt_tokens":7,"input_tokens":9}})",
       {std::nullopt, 9, 0}},
      {"own model before nested, keys walked in byte order",
       R"({"z":{"model":"deep-z"},"a":{"model":"deep-a"},"model":"top"})",
       {"top", 0, 0}},
      {"nested models in key order",
       R"({"z":{"model":"deep-z"},"a":{"model":"deep-a"}})",
       {"deep-a", 0, 0}},
      {"empty model skipped", R"({"model":"","x":{"model":"real"}})", {"real", 0, 0}},
      {"last count met wins, zero included",
       R"({"a":{"completion_tokens":12},"b":{"completion_tokens":0}})",
       {std::nullopt, 0, 0}},
      {"arrays walked in order",
       R"([{"model":"first","prompt_tokens":1},{"model":"second","prompt_tokens":2}])",
       {"first", 2, 0}},
      {"too large count ignored", R"({"prompt_tokens":4294967296})", {std::nullopt, 0, 0}},
      {"largest count kept", R"({"prompt_tokens":4294967295})", {std::nullopt, 4294967295u, 0}},
      {"negative count ignored", R"({"prompt_tokens":-1})", {std::nullopt, 0, 0}},
      {"fractional count ignored", R"({"completion_tokens":3.0})", {std::nullopt, 0, 0}},
      {"string count ignored", R"({"completion_tokens":"3"})", {std::nullopt, 0, 0}},
      {"white space around the document", " \n{\"model\":\"m\"}\n ", {"m", 0, 0}},
      {"empty body", "", {std::nullopt, 0, 0}},
      {"neither JSON nor UTF-8", "\xff\xfe data: {\"model\":\"m\"}\n", {std::nullopt, 0, 0}},
      {"deep nesting is not a crash",
       std::string(300000, '[') + std::string(300000, ']'),
       {std::nullopt, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(extract_usage_and_model(c.body), c.expected);
  }
}

// Each data line is read as a document of its own and then merged. The first model stays and later
// counts replace earlier ones, so 1 output token followed by 15 gives 15. Unlike within a single
// document, a later zero does not replace a count: 12 followed by 0 stays 12.
TEST(UsageExtraction, EventStreams) {
  // A blank line between events is not required, nor a newline after the last. Payloads that are
  // empty, broken or "[DONE]" are skipped without ending the reading. Member names are compared
  // after decoding, so a search of the raw bytes for "model" would miss the one written with an
  // escape.
  const UsageCase cases[] = {
      {"model from the first event, usage from the last",
       "data: {\"model\":\"gpt-4o\",\"choices\":[]}\n\n"
       "data: {\"model\":\"other\",\"choices\":[{\"delta\":{}}]}\n\n"
       "data: {\"usage\":{\"prompt_tokens\":30,\"completion_tokens\":12}}\n\n"
       "data: [DONE]\n\n",
       {"gpt-4o", 30, 12}},
      {"a later zero does not replace a count",
       "data: {\"usage\":{\"completion_tokens\":12}}\n"
       "data: {\"usage\":{\"completion_tokens\":0,\"prompt_tokens\":4}}\n",
       {std::nullopt, 4, 12}},
      {"anthropic events with CRLF and event lines",
       "event: message_start\r\n"
       "data: {\"type\":\"message_start\",\"message\":{\"model\":\"claude\",\"usage\":"
       "{\"input_tokens\":25,\"output_tokens\":1}}}\r\n\r\n"
       ": keep-alive\r\n"
       "event: message_delta\r\n"
       "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":15}}\r\n",
       {"claude", 25, 15}},
      {"leading white space and no space after the colon",
       "  \tdata:{\"model\":\"m\"}\ndata:   {\"prompt_tokens\":3}   ",
       {"m", 3, 0}},
      {"unicode white space around the payload",
       "data:\xc2\xa0{\"model\":\"m\"}\xe3\x80\x80\n",
       {"m", 0, 0}},
      {"bad lines skipped",
       "data: {broken\ndata: \ndata:[DONE]\nid: 4\nretry: 10\ndata: {\"prompt_tokens\":2}\n",
       {std::nullopt, 2, 0}},
      {"last line without a newline counts",
       "data: {\"completion_tokens\":9}",
       {std::nullopt, 0, 9}},
      {"member names behind escapes still count",
       "data: {\"choices\":[{\"delta\":{\"content\":\"no usage\"}}]}\n"
       "data: {\"mod\\u0065l\":\"esc\",\"usage\":{\"output\\u005ftokens\":5}}\n",
       {"esc", 0, 5}},
      {"prefix of data on another field", "xdata: {\"model\":\"m\"}\n", {std::nullopt, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(extract_usage_and_model(c.body), c.expected);
  }
}

TEST(UsageReader, GivesWhatReadingAllTheBytesAtOnceGives) {
  // With a line limit of 16 every event line of the payload below is read as
  // it passes; with the usual one it is kept whole.
  const std::string payload =
      R"({"model":"m","text":")" + std::string(100, 'x') + R"(","usage":{"output_tokens":9}})";
  // A long payload's findings may count only once it proves to be complete JSON: with a stray "x"
  // after it, or cut at 90 bytes, the earlier 3 stands and its own 9 is dropped. One byte that is
  // not UTF-8 voids the whole result, even the prompt token read before it. A document followed by
  // an event line is no longer one document, so only the event's 4 counts.
  const UsageCase cases[] = {
      {"final event longer than the line limit",
       "data: {\"model\":\"first\"}\n\ndata: " + payload + "\n\ndata: [DONE]\n\n",
       {"first", 0, 9}},
      {"Unicode white space around the payload, CRLF",
       "data:\xc2\xa0 " + payload + " \xe3\x80\x80\r\n",
       {"m", 0, 9}},
      {"more white space before data than the limit, no newline at the end",
       std::string(40, ' ') + "\t\xe2\x80\x83" + "data:" + payload,
       {"m", 0, 9}},
      {"payload with a byte order mark", "data: \xef\xbb\xbf" + payload + "\n", {"m", 0, 9}},
      {"payload that is not JSON adds nothing",
       "data: {\"usage\":{\"output_tokens\":3}}\ndata: " + payload + "x\n",
       {std::nullopt, 0, 3}},
      {"payload cut off by the end of the body",
       "data: {\"usage\":{\"output_tokens\":3}}\ndata: " + payload.substr(0, 90),
       {std::nullopt, 0, 3}},
      {"line of another field", "event: " + payload + "\n", {std::nullopt, 0, 0}},
      {"a byte that is not UTF-8 between the events",
       "data: {\"prompt_tokens\":1}\n: \xff\ndata: " + payload + "\n",
       {std::nullopt, 0, 0}},
      {"cut inside a character at the end", "data: " + payload + "\n\xc3", {std::nullopt, 0, 0}},
      {"one JSON document", "\xef\xbb\xbf " + payload + "\n", {"m", 0, 9}},
      {"a JSON document, then an event",
       payload + "\ndata: {\"prompt_tokens\":4}\n",
       {std::nullopt, 4, 0}},
  };
  for (const auto& c : cases) {
    // The one-call reading is held to the same expected value, so the two readers cannot agree on
    // a wrong answer unnoticed.
    EXPECT_EQ(extract_usage_and_model(c.body), c.expected) << c.what;
    for (const std::size_t limit : {std::size_t{16}, EVENT_LINE_LIMIT}) {
      // Pieces of one byte split every CRLF and every multi-byte character, while the last size
      // passes the body in a single call.
      for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, c.body.size()}) {
        SCOPED_TRACE(testing::Message()
                     << c.what << ", line limit " << limit << ", pieces of " << piece);
        UsageReader reader(limit);
        for (std::size_t at = 0; at < c.body.size(); at += piece) {
          reader.feed(std::string_view(c.body).substr(at, piece));
          // Checked after each piece, not just at the end, because the bound must hold throughout.
          // With a limit of 16, even the 40 spaces before "data:" cannot be stored.
          ASSERT_LE(reader.kept_line_bytes(), limit);
        }
        // The result is taken only after the last piece, since a final line may lack its newline
        // and a late bad byte still changes the answer.
        EXPECT_EQ(reader.finish(), c.expected);
      }
    }
  }
}

}  // namespace
}  // namespace vosh_daemon
