/*
 * Pins the JSON that the IPC types write and the request bodies their readers accept or refuse.
 * Writer cases build records by hand, pass them through the json helper and compare the complete
 * text, so member order, nulls and number format are part of the contract. Reader cases feed raw
 * text to the read functions and check either the resulting value or the exact error text, its
 * position and its fault class. The receipt and summary helpers supply fixed records whose values
 * reappear literally in the expected strings, so both have to change together.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "vosh_core/ipc.hpp"

using namespace vosh_core;
using namespace vosh_core::ipc;

namespace {

// The parse result is dereferenced without a check, so pass only valid RFC 3339 text.
UtcTime at(std::string_view text) {
  return *parse_rfc3339(text);
}

template <class T>
std::string json(const T& v) {
  // The streamed error is evaluated only when the check fails, so a good result is not asked for
  // its error. A failed write yields an empty string, which then fails the caller's comparison as
  // well.
  auto r = to_json(v);
  EXPECT_TRUE(r) << r.error().debug();
  return r ? *r : "";
}

InstallReceipt receipt() {
  InstallReceipt r;
  r.tool = ToolId("zed");
  r.managed_hash = "ab";
  r.config_path = "/h/.config/zed/settings.json";
  r.backup_dir = "/h/.vosh/backups/zed";
  r.proxy_base = "http://127.0.0.1:7878";
  r.installed_at = at("2025-03-01T09:30:05Z");
  return r;
}

// The values are matched to members by position: the nullopt is tool_id, 0.25 is cost_usd and 120
// is latency_ms. Reordering the struct's members would change what this builds.
ActivityEntrySummary summary() {
  return {"01J", std::nullopt, "m", "fast", 0.25, 120, at("2025-03-01T09:30:05.123Z")};
}

}  // namespace

TEST(IpcEnums, WireTextsAndStatuses) {
  EXPECT_EQ(to_string(ProxyState::Restarting), "restarting");
  // Several codes share an HTTP status, for example 409 for both BackupMissing and Drift, so a
  // client needs the text to tell them apart.
  const std::pair<IpcErrorCode, std::pair<const char*, unsigned>> codes[] = {
      {IpcErrorCode::ToolNotFound, {"tool_not_found", 404}},
      {IpcErrorCode::InvalidApiKey, {"invalid_api_key", 400}},
      {IpcErrorCode::BackupMissing, {"backup_missing", 409}},
      {IpcErrorCode::Drift, {"drift", 409}},
      {IpcErrorCode::ManifestCorrupt, {"manifest_corrupt", 500}},
      {IpcErrorCode::Internal, {"internal", 500}},
      {IpcErrorCode::BadRequest, {"bad_request", 400}},
      {IpcErrorCode::Unauthorized, {"unauthorized", 401}},
      {IpcErrorCode::Busy, {"busy", 503}},
  };
  for (const auto& [code, want] : codes) {
    EXPECT_EQ(to_string(code), want.first);
    EXPECT_EQ(http_status(code), want.second);
  }
  EXPECT_EQ(to_string(NotificationKind::SavingsMilestone), "savings_milestone");
}

TEST(IpcWriters, CompactTextInMemberOrderWithNulls) {
  // An unset optional is written as null and its key stays in the object.
  EXPECT_EQ(json(KeyStatus{}), R"({"configured":false,"key_tail":null})");
  EXPECT_EQ(json(IpcError{IpcErrorCode::Busy, "resource busy: \"lock\"\n"}),
            R"({"code":"busy","message":"resource busy: \"lock\"\n"})");
  EXPECT_EQ(json(ToolWiring{std::nullopt, ToolId("zed"), ToolStatus::Orphaned, std::nullopt}),
            R"({"descriptor":null,"id":"zed","status":"orphaned","receipt":null})");
  // JSON has no NaN, so a non-finite double is written as null. The 0.1 beside it keeps its
  // shortest form.
  EXPECT_EQ(json(TierSlice{"fast", 3, 0.1, std::nan("")}),
            R"({"tier":"fast","count":3,"spend_usd":0.1,"fraction":null})");
  EXPECT_EQ(json(DaemonMetrics{1, 2, 3, 4, 0, 5}),
            R"({"requests_total":1,"requests_ok":2,"requests_err":3,"bytes_in":4,"bytes_out":0,)"
            R"("in_flight":5})");

  ActivityDetail detail;
  detail.entry = ActivityEntry{summary(), 10, 20, 200, std::nullopt};
  detail.engines_applied = {"cascade"};
  // Infinity ends up as the same null that an unset member such as baseline_flagship_model gives,
  // so a reader of the text cannot tell the two apart.
  detail.cost_vs_flagship_usd = INFINITY;
  EXPECT_EQ(json(detail),
            R"({"entry":{"summary":{"id":"01J","tool_id":null,"model_used":"m","tier_used":"fast",)"
            R"("cost_usd":0.25,"latency_ms":120,"ts":"2025-03-01T09:30:05.123Z"},"tokens_in":10,)"
            R"("tokens_out":20,"status_code":200,"error_message":null},)"
            R"("classifier_category":null,"classifier_confidence":null,)"
            R"("engines_applied":["cascade"],"candidates_considered":[],"rationale":null,)"
            R"("cost_vs_flagship_usd":null,"baseline_flagship_model":null})");
}

TEST(IpcWriters, NestedRecordsKeepTheirOrder) {
  MenuViewModel menu;
  menu.status =
      DaemonStatus{"1.0", "0.3.5", 7, true, "https://up", 7878, ProxyState::Running, false};
  menu.spend_today_usd = 1.5;
  menu.tools.push_back(ToolWiring{std::nullopt, ToolId("zed"), ToolStatus::Routed, receipt()});
  menu.last_route = summary();
  menu.unread_notifications = 2;
  // One microsecond needs six fraction digits, while the summary's 123 ms takes three and the
  // receipt's whole second takes none. The text below therefore shows three different timestamp
  // lengths.
  menu.built_at = at("2025-03-01T09:30:05.000001Z");
  EXPECT_EQ(json(menu),
            R"({"status":{"ipc_version":"1.0","daemon_version":"0.3.5","uptime_secs":7,)"
            R"("api_key_configured":true,"upstream_base":"https://up","listen_port":7878,)"
            R"("proxy_state":"running","paused":false},"account_email":null,)"
            R"("spend_today_usd":1.5,"savings_today_usd":0.0,"tools":[{"descriptor":null,)"
            R"("id":"zed","status":"routed","receipt":{"tool":"zed","managed_hash":"ab",)"
            R"("config_path":"/h/.config/zed/settings.json","backup_dir":"/h/.vosh/backups/zed",)"
            R"("proxy_base":"http://127.0.0.1:7878","installed_at":"2025-03-01T09:30:05Z"}}],)"
            R"("last_route":{"id":"01J","tool_id":null,"model_used":"m","tier_used":"fast",)"
            R"("cost_usd":0.25,"latency_ms":120,"ts":"2025-03-01T09:30:05.123Z"},)"
            R"("unread_notifications":2,"built_at":"2025-03-01T09:30:05.000001Z","paused":false})");

  ConnectBatchResult ok;
  ok.installed.push_back(receipt());
  ok.preflight_path = "/h/.vosh/preflight-1";
  const std::string text = json(ok);
  // Only the tail is compared, because the receipt at the front is already spelled out in the menu
  // text above. Empty lists are written as [] and the unset failure as null.
  EXPECT_TRUE(text.ends_with(
      R"(,"failed":null,"rolled_back":[],"rollback_failures":[],"preflight_path":"/h/.vosh/preflight-1"})"))
      << text;

  // Members not assigned here show their defaults: zero uptime, an unreachable upstream and null
  // for the unset optionals.
  DiagnosticsReport report;
  report.tools_health.push_back(ToolHealthRow{ToolId("aider"), true, false, std::nullopt, "ok"});
  report.generated_at = at("2025-03-01T09:30:05Z");
  EXPECT_EQ(json(report),
            R"({"daemon_uptime_secs":0,"upstream_reachable":false,"upstream_latency_ms":null,)"
            R"("upstream_tls_valid":null,"tools_health":[{"tool":"aider","wired":true,)"
            R"("drift_detected":false,"last_request_ts":null,"last_request_outcome":"ok"}],)"
            R"("recent_errors":[],"generated_at":"2025-03-01T09:30:05Z"})");
}

TEST(IpcWriters, InvalidUtf8PathFailsAndAppendsNothing) {
  ConnectBatchResult batch;
  batch.installed.push_back(receipt());
  // 0xC3 opens a two-byte UTF-8 sequence, but "(" is not a continuation byte, so the path cannot
  // be written as JSON text.
  batch.installed.back().config_path = std::string("/h/\xc3(");
  MenuViewModel menu;
  menu.tools.push_back(
      ToolWiring{std::nullopt, ToolId("zed"), ToolStatus::Routed, batch.installed.back()});
  // write_json appends to the caller's string. Starting with some content shows that a failure
  // deep inside a record also takes back the output already produced before the bad path, such as
  // the menu's status block.
  std::string out = "prefix";
  auto r1 = write_json(out, batch);
  auto r2 = write_json(out, menu);
  for (const auto* r : {&r1, &r2}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().display(), "json: path contains invalid UTF-8 characters");
  }
  EXPECT_EQ(out, "prefix");
}

// ---------------------------------------------------------------------------

TEST(IpcReaders, AcceptedBodies) {
  // Surrounding blanks are allowed and an unknown member is skipped whatever its nesting. An empty
  // key also passes, so the form of the key is not judged by this reader.
  auto key = read_set_key_request(R"( {"other": [1, "x", null, {"a": []}], "api_key": ""} )");
  ASSERT_TRUE(key) << key.error().text;
  EXPECT_EQ(*key, SetKeyRequest{""});

  // Order and repeats are kept; the reader does not remove the second "zed".
  auto batch = read_connect_batch_request(R"({"tool_ids": ["zed", "aider", "zed"]})");
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->tool_ids, (std::vector<std::string>{"zed", "aider", "zed"}));
  auto empty = read_connect_batch_request(R"({"tool_ids": []})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->tool_ids.empty());

  auto prompt = read_routing_preview_request(R"({"prompt": "hi"})");
  ASSERT_TRUE(prompt);
  EXPECT_EQ(*prompt, (RoutingPreviewRequest{"hi", std::nullopt, std::nullopt}));
  EXPECT_EQ(json(*prompt), R"({"prompt":"hi","system_prompt":null,"tier_hint":null})");
  // A request may also come as an array, matched to the members by position, with null standing
  // for an unset optional.
  auto arr = read_routing_preview_request(R"(["hi", null, "fast"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, (RoutingPreviewRequest{"hi", std::nullopt, "fast"}));

  // The integer 1 is accepted for a floating-point member and comes back out as 1.0. The unknown
  // "extra" is dropped, and the two optionals left out of the input are written as null.
  auto preview = read_routing_preview(
      R"({"would_route_to_tier": "fast", "would_route_to_model": "m", "rationale": "r",
          "fallback_used": false, "classifier_confidence": 1, "extra": true})");
  ASSERT_TRUE(preview) << preview.error().text;
  EXPECT_EQ(preview->classifier_confidence, 1.0);
  EXPECT_EQ(json(*preview),
            R"({"would_route_to_tier":"fast","would_route_to_model":"m",)"
            R"("classifier_category":null,"classifier_confidence":1.0,"estimated_cost_usd":null,)"
            R"("rationale":"r","fallback_used":false})");
}

TEST(IpcReaders, RefusalsCarryTextAndClass) {
  using F = JsonFault;
  struct Case {
    // A plain function pointer lets one table drive four readers with different result types. The
    // lambdas below capture nothing, so they convert to it; each replaces the reader's value by
    // true and passes its error on.
    JsonResult<bool> (*read)(std::string_view);
    const char* text;
    F fault;
    const char* error;
  };
  const auto key = [](std::string_view t) -> JsonResult<bool> {
    VOSH_TRY_VOID(read_set_key_request(t));
    return true;
  };
  const auto batch = [](std::string_view t) -> JsonResult<bool> {
    VOSH_TRY_VOID(read_connect_batch_request(t));
    return true;
  };
  const auto prompt = [](std::string_view t) -> JsonResult<bool> {
    VOSH_TRY_VOID(read_routing_preview_request(t));
    return true;
  };
  const auto preview = [](std::string_view t) -> JsonResult<bool> {
    VOSH_TRY_VOID(read_routing_preview(t));
    return true;
  };
  // Columns count from 1 and point at the last character read. In the first case the repeated
  // key's closing quote is column 26, so the duplicate is refused before its wrongly typed value 5
  // matters. A missing field is reported at the closing brace, as in column 16 for the upper-case
  // key, since names are case-sensitive. An explicit null counts as seen, so a second tier_hint is
  // a duplicate. Too few array elements are a Data fault, but a fourth element where three are
  // expected is Syntax.
  const Case cases[] = {
      {key, R"({"api_key": "a", "api_key": 5})", F::Data,
       "duplicate field `api_key` at line 1 column 26"},
      {key, R"({"API_KEY": "a"})", F::Data, "missing field `api_key` at line 1 column 16"},
      {key, R"({"api_key": 5})", F::Data,
       "invalid type: integer `5`, expected a string at line 1 column 13"},
      {batch, "{}", F::Data, "missing field `tool_ids` at line 1 column 2"},
      {batch, R"({"tool_ids": "zed"})", F::Data,
       "invalid type: string \"zed\", expected a sequence at line 1 column 18"},
      {batch, R"({"tool_ids": ["zed", 1.5]})", F::Data,
       "invalid type: floating point `1.5`, expected a string at line 1 column 24"},
      {batch, R"("zed")", F::Data,
       "invalid type: string \"zed\", expected struct ConnectBatchRequest at line 1 column 5"},
      {batch, "12", F::Data,
       "invalid type: integer `12`, expected struct ConnectBatchRequest at line 1 column 2"},
      {prompt, R"({"prompt": "p", "tier_hint": null, "tier_hint": null})", F::Data,
       "duplicate field `tier_hint` at line 1 column 46"},
      {prompt, R"(["p"])", F::Data,
       "invalid length 1, expected struct RoutingPreviewRequest with 3 elements at line 1 column "
       "5"},
      {key, "[]", F::Data,
       "invalid length 0, expected struct SetKeyRequest with 1 element at line 1 column 2"},
      {prompt, R"(["p", null, null, 4])", F::Syntax, "trailing characters at line 1 column 19"},
      {preview, R"({"would_route_to_tier": "t", "would_route_to_model": "m", "rationale": "r"})",
       F::Data, "missing field `fallback_used` at line 1 column 75"},
      {key, "", F::Syntax,
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 1"},
      {key, R"({"api_key": "a",})", F::Syntax,
       "syntax error while parsing object key - unexpected '}'; expected string literal at line 1 "
       "column 17"},
      {key, R"({"api_key": "a)", F::Syntax,
       "syntax error while parsing value - invalid string: missing closing quote; last read: "
       "'\"a' at line 1 column 15"},
      {key, R"({"api_key": "\q"})", F::Syntax,
       "syntax error while parsing value - invalid string: forbidden character after backslash; "
       "last read: '\"\\q' at line 1 column 15"},
  };
  for (const auto& c : cases) {
    auto r = c.read(c.text);
    // The error is read next, so a body that was accepted by mistake has to end the test here.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text, c.error) << c.text;
    EXPECT_EQ(r.error().fault, c.fault) << c.text;
  }
}

TEST(IpcReaders, DeepNestingIsASyntaxRefusal) {
  // The brackets sit under a member the reader does not know, which shows that skipped values
  // count towards the nesting limit too. They are left unclosed, and the limit is still what gets
  // reported.
  const std::string deep = R"({"api_key": "k", "x": )" + std::string(100000, '[');
  auto r = read_set_key_request(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fault, JsonFault::Syntax);
  EXPECT_TRUE(r.error().text.starts_with("recursion limit exceeded at line 1 column "))
      << r.error().text;
}
