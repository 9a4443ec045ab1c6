// libFuzzer target for the JSONC edits of VS Code and Zed settings: on text
// that reads as JSONC, an edit that succeeds leaves text that reads with the
// new value and every other member unchanged, and a second edit changes
// nothing. "Reads as JSONC" is the Zed connector's own check (comments and
// trailing commas stripped, then the JSON reader) where the JSON5 reader
// takes the text too: the strip alone also takes "{,}". Where both take it
// they must read one value, since both end comments at the same bytes; only
// JSON5 also ends a line comment at U+2028 and U+2029, which the editors'
// JSONC readers do not.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "formats/json5.hpp"
#include "formats/jsonc.hpp"
#include "vosh_core/json.hpp"
#include "vscode_copilot.hpp"
#include "zed.hpp"

namespace jsonc = vosh_connectors::jsonc;
namespace zed = vosh_connectors::zed;
using nlohmann::json;
using vosh_connectors::VsCodeCopilotConnector;

namespace {

bool has_json5_line_separator(std::string_view text) {
  return text.find("\u2028") != std::string_view::npos ||
         text.find("\u2029") != std::string_view::npos;
}

std::optional<json> read_jsonc(std::string_view text) {
  auto doc = vosh_core::parse_json(zed::strip_jsonc(text));
  if (!doc) return std::nullopt;
  auto relaxed = vosh_connectors::json5::parse(text);
  if (!relaxed) return std::nullopt;
  if (*relaxed != *doc) {
    if (!has_json5_line_separator(text)) std::abort();
    return std::nullopt;
  }
  return std::move(*doc);
}

// Whether `key` stands twice at the top: the scanner edits the first one,
// readers take the last. Renaming the first and reading again tells.
bool top_key_repeated(std::string_view text, std::string_view key) {
  auto at = jsonc::find_key_position(text, key);
  if (!at) return false;
  std::string renamed(text);
  renamed.insert(*at + 1, "fuzz-renamed:");
  auto doc = read_jsonc(renamed);
  return doc && doc->is_object() && doc->contains(key);
}

// Whether any object of the text names a member twice: the splice edits the
// first of them, readers take the last.
bool any_key_repeated(std::string_view text) {
  std::vector<std::set<std::string>> open;
  bool repeated = false;
  const json::parser_callback_t note = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) open.emplace_back();
    if (event == json::parse_event_t::object_end && !open.empty()) open.pop_back();
    if (event == json::parse_event_t::key && !open.empty() &&
        !open.back().insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    return true;
  };
  (void)json::parse(zed::strip_jsonc(text), note, false);
  return repeated;
}

void check_vscode(std::string_view text, const json& before, std::string_view key,
                  std::string_view value) {
  auto after = jsonc::upsert_string_key(text, key, value, "<settings.json>");
  if (!after) return;
  auto doc = read_jsonc(*after);
  if (!doc || !doc->is_object()) std::abort();
  json expected = before;
  expected[std::string(key)] = std::string(value);
  if (!top_key_repeated(text, key) && *doc != expected) std::abort();
  auto again = jsonc::upsert_string_key(*after, key, value, "<settings.json>");
  if (!again || *again != *after) std::abort();
}

void check_zed(std::string_view text, const json& before, std::string_view url) {
  auto after = zed::splice_api_url("settings.json", text, url);
  if (!after) return;
  auto doc = read_jsonc(*after);
  if (!doc || !doc->is_object()) std::abort();
  if (!any_key_repeated(text)) {
    json expected = before;
    expected["language_models"]["openai"]["api_url"] = std::string(url);
    if (*doc != expected) std::abort();
  }
  auto again = zed::splice_api_url("settings.json", *after, url);
  if (!again || *again != *after) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto before = read_jsonc(text);
  if (!before || !before->is_object()) return 0;
  for (std::string_view value : {"http://127.0.0.1:7878/v1", "q\"b\\s/\u00e9\t"}) {
    check_vscode(text, *before, VsCodeCopilotConnector::ENDPOINT_KEY, value);
    check_vscode(text, *before, "a", value);
  }
  check_zed(text, *before, "http://127.0.0.1:7878/v1");
  return 0;
}
