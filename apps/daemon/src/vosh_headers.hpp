#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>

namespace vosh_daemon {

// The hosted service's routing decision for one exchange, read from its
// "x-vosh-" response headers.
struct ParsedVoshHeaders {
  std::optional<double> classifier_confidence;
  std::string model_used = "unknown";
  std::string tier_used = "vosh-fast";
  std::vector<std::string> engines_applied;
  std::vector<std::string> candidates_considered;
  std::optional<std::string> classifier_category;
  double cost_usd = 0;
  // Not a header: the tee sets it once the body is over.
  std::uint32_t latency_ms = 0;
};

// The first value of `name` when it counts as present: not empty and made
// only of TAB and visible ASCII. Names compare case-insensitively.
std::optional<std::string_view> vosh_header_value(const boost::beast::http::fields& headers,
                                                  std::string_view name);

// The same over a list of (name, value) pairs in received order.
std::optional<std::string_view> vosh_header_value(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name);

// Never fails: anything unreadable counts as absent and the defaults apply.
ParsedVoshHeaders parse_vosh_headers(const boost::beast::http::fields& headers);
ParsedVoshHeaders parse_vosh_headers(
    const std::vector<std::pair<std::string, std::string>>& headers);

// A decimal number with optional sign, fraction and exponent and nothing
// else around it; none for any other text or a value out of range.
std::optional<double> parse_decimal_f64(std::string_view text);

}  // namespace vosh_daemon
