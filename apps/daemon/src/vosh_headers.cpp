/*
 * Turns the routing headers of a response into a ParsedVoshHeaders, falling back to older or
 * simpler headers and then to the struct's defaults. Both public overloads run the same template,
 * which reaches its header container only through vosh_header_value(), so the two container types
 * follow the same rules. An unusable value looks exactly like an absent header there, which is
 * what lets a bad value fall through to the next choice. Numbers pass a strict shape check before
 * conversion.
 */
#include "vosh_headers.hpp"

#include <charconv>
#include <cmath>

#include "vosh_core/json.hpp"

namespace vosh_daemon {

namespace http = boost::beast::http;

namespace {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

bool is_visible_or_tab(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c <= 0x7E);
}

// The result views the caller's bytes, so it is valid only while the header container lives
// unchanged. One byte outside the allowed set rejects the whole value; nothing is stripped or
// replaced.
std::optional<std::string_view> usable(std::string_view value) {
  if (value.empty()) return std::nullopt;
  for (const char c : value) {
    if (!is_visible_or_tab(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return value;
}

// Folds only A to Z, whatever the locale: 'A' (65) becomes 'a' (97), and bytes above 127 stay as
// they are.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Usable header values are visible ASCII, so ASCII white space is all there is to trim.
std::vector<std::string> split_list(std::optional<std::string_view> value) {
  std::vector<std::string> out;
  if (!value) return out;
  std::string_view rest = *value;
  // Empty pieces are dropped: "a, ,b" gives "a" and "b". The last piece has no comma, so substr
  // takes all that remains and the loop ends after it.
  while (true) {
    const auto comma = rest.find(',');
    const auto piece = trim_ascii(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::size_t skip_digits(std::string_view s, std::size_t i) {
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i;
}

template <class Headers>
ParsedVoshHeaders parse_from(const Headers& headers) {
  ParsedVoshHeaders out;

  if (auto v = vosh_header_value(headers, "x-vosh-model-used")) {
    out.model_used = std::string(*v);
  } else if (auto m = vosh_header_value(headers, "x-vosh-model")) {
    out.model_used = std::string(*m);
  }

  // The first usable header wins, and the two direct names are copied unchecked. Only the
  // optimization header is mapped, and a value other than the two below keeps the default tier.
  if (auto v = vosh_header_value(headers, "x-vosh-tier-used")) {
    out.tier_used = std::string(*v);
  } else if (auto o = vosh_header_value(headers, "x-vosh-original-model")) {
    out.tier_used = std::string(*o);
  } else if (auto opt = vosh_header_value(headers, "x-vosh-optimization")) {
    if (*opt == "balanced") {
      out.tier_used = "vosh-standard";
    } else if (*opt == "quality") {
      out.tier_used = "vosh-reasoning";
    }
  }

  if (auto v = vosh_header_value(headers, "x-vosh-cost-usd")) {
    out.cost_usd = parse_decimal_f64(*v).value_or(0.0);
  }

  if (const std::optional<std::string_view> v =
          vosh_header_value(headers, "x-vosh-classifier-output")) {
    // Each member is checked for its type on its own, so {"category":"code","confidence":"high"}
    // still yields the category and leaves the confidence unset.
    auto parsed = vosh_core::parse_json(*v);
    if (parsed && parsed->is_object()) {
      const auto cat = parsed->find("category");
      if (cat != parsed->end() && cat->is_string()) {
        out.classifier_category = cat->get<std::string>();
      }
      const auto conf = parsed->find("confidence");
      if (conf != parsed->end() && conf->is_number()) {
        out.classifier_confidence = conf->get<double>();
      }
    }
  }
  // Only the category has a fallback header; a confidence already read from the JSON is kept.
  if (!out.classifier_category) {
    if (auto v = vosh_header_value(headers, "x-vosh-category")) {
      out.classifier_category = std::string(*v);
    }
  }

  out.engines_applied = split_list(vosh_header_value(headers, "x-vosh-engines-applied"));
  out.candidates_considered = split_list(vosh_header_value(headers, "x-vosh-candidates"));
  out.latency_ms = 0;
  return out;
}

}  // namespace

std::optional<std::string_view> vosh_header_value(const http::fields& headers,
                                                  std::string_view name) {
  const auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return usable(it->value());
}

std::optional<std::string_view> vosh_header_value(const HeaderPairs& headers,
                                                  std::string_view name) {
  for (const auto& [n, v] : headers) {
    // The first matching name decides. If its value is unusable the search still stops, so a later
    // duplicate is not consulted.
    if (iequals(n, name)) return usable(v);
  }
  return std::nullopt;
}

std::optional<double> parse_decimal_f64(std::string_view text) {
  // Check the shape first: from_chars alone would also take "inf", "nan"
  // and hexadecimal forms, and refuses a leading "+".
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t int_start = i;
  i = skip_digits(text, i);
  // Digits on either side of the point are enough: "5." and ".5" pass, while "." and "-" fail.
  bool digits = i > int_start;
  if (i < text.size() && text[i] == '.') {
    const std::size_t frac_start = ++i;
    i = skip_digits(text, i);
    digits = digits || i > frac_start;
  }
  if (!digits) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t exp_start = i;
    i = skip_digits(text, i);
    // An exponent marker needs digits after it, so "1e" and "1e+" are refused.
    if (i == exp_start) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;

  std::string_view number = text;
  // front() is valid because the shape check has required at least one digit.
  if (number.front() == '+') number.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The shape says nothing about size: "1e999" has a valid form but overflows, so from_chars
  // reports an error and the result is none.
  if (ec != std::errc{} || end != number.data() + number.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

ParsedVoshHeaders parse_vosh_headers(const http::fields& headers) {
  return parse_from(headers);
}

ParsedVoshHeaders parse_vosh_headers(const HeaderPairs& headers) {
  return parse_from(headers);
}

}  // namespace vosh_daemon
