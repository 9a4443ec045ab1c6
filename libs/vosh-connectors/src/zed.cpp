#include "zed.hpp"

#include <fmt/format.h>

#include "formats/jsonc.hpp"
#include "json_family.hpp"
#include "vosh_connectors/lifecycle.hpp"
#include "vosh_connectors/util.hpp"
#include "vosh_core/fs.hpp"
#include "vosh_core/json.hpp"
#include "vosh_core/paths.hpp"

namespace vosh_connectors {

namespace fs = std::filesystem;
namespace jf = json_family;
using jsonc::Lexeme;
using vosh_core::fail;
using vosh_core::InstallReceipt;
using vosh_core::Result;
using vosh_core::ToolStatus;
using vosh_core::VoshError;

namespace zed {

namespace {

bool is_blank(std::string_view text) {
  return trim_unicode_space(text).empty();
}

std::string canonical(std::string_view url) {
  return fmt::format("language_models.openai.api_url={}", url);
}

// The pieces of the inserted texts; indentation is fixed.
std::string l2() {
  return "  \"language_models\": {";
}
std::string l3() {
  return "    \"openai\": {";
}
std::string l4(std::string_view url) {
  return fmt::format("      \"api_url\": \"{}\"", url);
}

std::string whole_document(std::string_view url) {
  return fmt::format("{{\n{}\n{}\n{}\n    }}\n  }}\n}}\n", l2(), l3(), l4(url));
}

std::string insert_at(std::string_view text, std::size_t pos, std::string_view piece) {
  std::string out(text.substr(0, pos));
  out.append(piece);
  out.append(text.substr(pos));
  return out;
}

// The '{' of the root: the first byte that is neither white space nor part
// of a comment (splice_api_url hands over the text after a byte-order mark).
std::optional<std::size_t> root_brace(std::string_view text) {
  const std::size_t i = jsonc::skip_space_and_comments(text, 0, text.size());
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  return i;
}

VoshError shape_error(const fs::path& path, std::string_view member) {
  return VoshError::config_parse(path, fmt::format("zed settings `{}` must be an object", member));
}

}  // namespace

std::string strip_jsonc(std::string_view text) {
  // First pass: comments out, strings copied as they are.
  std::string plain;
  plain.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const Lexeme lx = jsonc::lexeme_at(text, i, n);
    if (lx == Lexeme::String) {
      const auto skip = jsonc::skip_lexeme(text, i, n);
      plain.append(text.substr(i, skip.next - i));
      i = skip.next;
    } else if (lx == Lexeme::LineComment) {
      i = jsonc::skip_lexeme(text, i, n).next;
    } else if (lx == Lexeme::BlockComment) {
      if (n - (i + 2) < 2) break;  // an opener with too little after it
      const auto skip = jsonc::skip_lexeme(text, i, n);
      const std::size_t inner_end = skip.closed ? skip.next - 2 : n - 1;
      for (std::size_t k = i + 2; k < inner_end; ++k) plain += text[k] == '\n' ? '\n' : ' ';
      if (skip.closed) plain += "  ";
      i = skip.closed ? skip.next : n;
    } else {
      plain += text[i];
      ++i;
    }
  }

  // Second pass: a comma before a closing bracket goes, the white space
  // after it stays.
  std::string out;
  out.reserve(plain.size());
  const std::size_t m = plain.size();
  i = 0;
  while (i < m) {
    if (jsonc::lexeme_at(plain, i, m) == Lexeme::String) {
      const auto skip = jsonc::skip_lexeme(plain, i, m);
      out.append(plain, i, skip.next - i);
      i = skip.next;
      continue;
    }
    const char c = plain[i];
    if (c == ']' || c == '}') {
      std::size_t k = out.size();
      while (k > 0 && jsonc::is_space(out[k - 1])) --k;
      if (k > 0 && out[k - 1] == ',') out.erase(k - 1, 1);
    }
    out += c;
    ++i;
  }
  return out;
}

std::optional<std::size_t> match_brace(std::string_view text, std::size_t open) {
  const std::size_t n = text.size();
  if (open >= n || text[open] != '{') return std::nullopt;
  long depth = 0;
  std::size_t i = open;
  while (i < n) {
    const Lexeme lx = jsonc::lexeme_at(text, i, n);
    if (lx != Lexeme::Code) {
      const auto skip = jsonc::skip_lexeme(text, i, n);
      if (!skip.closed) return std::nullopt;
      i = skip.next;
      continue;
    }
    if (text[i] == '{') {
      ++depth;
    } else if (text[i] == '}' && --depth == 0) {
      return i;
    }
    ++i;
  }
  return std::nullopt;
}

std::optional<std::size_t> find_unquoted_key(std::string_view text, std::size_t start,
                                             std::size_t end, std::string_view key) {
  end = std::min(end, text.size());
  const std::string pattern = fmt::format("\"{}\"", key);
  long depth = 0;
  std::size_t i = start;
  while (i < end) {
    const Lexeme lx = jsonc::lexeme_at(text, i, end);
    if (lx == Lexeme::Code) {
      const char c = text[i];
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth < 0) {
        return std::nullopt;
      }
      ++i;
      continue;
    }
    if (lx == Lexeme::String && depth == 0 && i + pattern.size() < end &&
        text.substr(i, pattern.size()) == pattern) {
      if (jsonc::member_value_start(text, i + pattern.size(), end)) return i;
    }
    const auto skip = jsonc::skip_lexeme(text, i, end);
    if (!skip.closed && lx != Lexeme::String) return std::nullopt;
    i = skip.next;
  }
  return std::nullopt;
}

std::optional<std::size_t> find_object_after_key(std::string_view text, std::size_t start,
                                                 std::size_t end, std::string_view key) {
  end = std::min(end, text.size());
  auto k = find_unquoted_key(text, start, end, key);
  if (!k) return std::nullopt;
  auto i = jsonc::member_value_start(text, *k + key.size() + 2, end);
  if (!i || *i >= end || text[*i] != '{') return std::nullopt;
  return i;
}

std::optional<Span> find_string_value_span(std::string_view text, std::size_t start,
                                           std::size_t end) {
  end = std::min(end, text.size());
  constexpr std::string_view kKey = "api_url";
  auto k = find_unquoted_key(text, start, end, kKey);
  if (!k) return std::nullopt;
  const auto open = jsonc::member_value_start(text, *k + kKey.size() + 2, end);
  if (!open || *open >= end || text[*open] != '"') return std::nullopt;
  for (std::size_t i = *open + 1; i < end; ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return Span{*open, i + 1};
    }
  }
  return std::nullopt;
}

std::optional<Span> find_openai_object_span(std::string_view text) {
  auto root = root_brace(text);
  if (!root) return std::nullopt;
  auto lm = find_object_after_key(text, *root + 1, text.size(), "language_models");
  if (!lm) return std::nullopt;
  auto lm_close = match_brace(text, *lm);
  if (!lm_close) return std::nullopt;
  auto openai = find_object_after_key(text, *lm + 1, *lm_close, "openai");
  if (!openai) return std::nullopt;
  auto openai_close = match_brace(text, *openai);
  if (!openai_close) return std::nullopt;
  return Span{*openai + 1, *openai_close};
}

namespace {

// The edit of a text that holds no byte-order mark and passed validation.
Result<std::string> splice_valid(const fs::path& path, std::string_view text,
                                 std::string_view url) {
  if (is_blank(text)) return whole_document(url);

  if (auto span = find_openai_object_span(text)) {
    if (auto value = find_string_value_span(text, span->first, span->second)) {
      std::string out(text.substr(0, value->first));
      out += '"';
      out.append(url);
      out += '"';
      out.append(text.substr(value->second));
      return out;
    }
    // An `api_url` that holds no string would outlive a second one inserted
    // above it: the later member wins when the file is read.
    if (find_unquoted_key(text, span->first, span->second, "api_url"))
      return fail(VoshError::config_parse(
          path, "zed settings `language_models.openai.api_url` must be a string"));
    const bool empty = is_blank(text.substr(span->first, span->second - span->first));
    const std::string piece =
        empty ? fmt::format("\n{}\n    ", l4(url)) : fmt::format("\n{},", l4(url));
    return insert_at(text, span->first, piece);
  }

  const auto root = root_brace(text);
  if (root) {
    if (auto lm = find_object_after_key(text, *root + 1, text.size(), "language_models")) {
      auto lm_close = match_brace(text, *lm);
      // Validation passed, so the object closes; a member `openai` that is
      // there but is no object is refused rather than shadowed by a second one.
      if (!lm_close || find_unquoted_key(text, *lm + 1, *lm_close, "openai"))
        return fail(shape_error(path, "language_models.openai"));
      const bool empty = is_blank(text.substr(*lm + 1, *lm_close - *lm - 1));
      const std::string piece = empty ? fmt::format("\n{}\n{}\n    }}\n  ", l3(), l4(url))
                                      : fmt::format("\n{}\n{}\n    }},", l3(), l4(url));
      return insert_at(text, *lm + 1, piece);
    }
    // A second `language_models` would leave the user's one in force (or
    // be shadowed by it); refuse instead.
    if (find_unquoted_key(text, *root + 1, text.size(), "language_models"))
      return fail(shape_error(path, "language_models"));
  }

  auto brace = jsonc::first_open_brace(text);
  if (!brace) return whole_document(url);
  const std::string_view rest = trim_unicode_space(text.substr(*brace + 1));
  const std::string piece = rest.starts_with('}')
                                ? fmt::format("\n{}\n{}\n{}\n    }}\n  }}\n", l2(), l3(), l4(url))
                                : fmt::format("\n{}\n{}\n{}\n    }}\n  }},", l2(), l3(), l4(url));
  return insert_at(text, *brace + 1, piece);
}

}  // namespace

Result<std::string> splice_api_url(const fs::path& path, std::string_view text,
                                   std::string_view url) {
  // The reader skips one leading byte-order mark, as Zed does.
  const std::string stripped = strip_jsonc(text);
  if (!is_blank(jsonc::after_bom(stripped))) {
    auto parsed = vosh_core::parse_json(stripped);
    if (!parsed) {
      const auto* j = parsed.error().get<VoshError::Json>();
      return fail(VoshError::config_parse(
          path, fmt::format("zed settings.json is not valid JSONC: {}",
                            j != nullptr ? j->text : parsed.error().display())));
    }
  }
  // That mark stays in front of the edited text; every test and scan works
  // on what follows it.
  const std::string_view body = jsonc::after_bom(text);
  VOSH_TRY(out, splice_valid(path, body, url));
  return std::string(text.substr(0, text.size() - body.size())) + out;
}

}  // namespace zed

std::optional<fs::path> ZedConnector::config_path() {
  auto home = vosh_core::home_dir();
  if (!home) return std::nullopt;
  return *home / ".config" / "zed" / "settings.json";
}

std::string ZedConnector::managed_block_hash(std::string_view url) {
  return vosh_core::sha256_hex(zed::canonical(url));
}

std::vector<fs::path> ZedConnector::config_paths() const {
  return jf::paths_of(config_path());
}

Result<std::optional<vosh_core::ToolDescriptor>> ZedConnector::detect() const {
  // Only the settings file counts; the program is not looked for.
  return jf::detect_file(id(), "Zed", config_path(), "");
}

Result<InstallReceipt> ZedConnector::install(const vosh_core::ProxyConfig& cfg,
                                             vosh_core::ManifestStore& store) const {
  const std::string url = openai_compat_base(cfg);
  jf::FileInstall spec;
  spec.tool = id();
  spec.path = config_path();
  spec.cannot_resolve = "cannot resolve zed settings path";
  spec.proxy_base = url;
  spec.canonical = zed::canonical(url);
  spec.rewrite = [url](const fs::path& path, const std::string& text) {
    return zed::splice_api_url(path, text, url);
  };
  return jf::install_file(std::move(spec), store);
}

Result<void> ZedConnector::uninstall(const InstallReceipt& receipt,
                                     vosh_core::ManifestStore& store) const {
  return jf::restore_file(id(), receipt, store);
}

Result<ToolStatus> ZedConnector::status(const std::optional<InstallReceipt>& receipt) const {
  if (!receipt) return status_without_receipt(*this);
  const fs::path& path = receipt->config_path;
  if (!path_exists(path)) return ToolStatus::Disconnected;
  VOSH_TRY(text, read_or_empty(path));
  const std::string stripped = zed::strip_jsonc(text);
  if (zed::is_blank(jsonc::after_bom(stripped))) return ToolStatus::Disconnected;
  VOSH_TRY(doc, jf::parse_document(path, stripped, false));
  auto url = jf::string_at(doc, {"language_models", "openai", "api_url"});
  if (!url) return ToolStatus::Disconnected;
  return compare_hash(zed::canonical(*url), *receipt);
}

}  // namespace vosh_connectors
