// URL splitting, redirect resolution and the environment's proxy choice for the forwarding
// client. Request targets are kept byte for byte: a tool's query must reach the upstream
// exactly as the tool wrote it, so no strict URL grammar is applied to them.

#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "http_client.hpp"

namespace vosh_daemon {

using vosh_core::fail;
using vosh_core::Result;
using vosh_core::VoshError;

namespace {

// Changes ASCII letters only, whatever the C locale; bytes from 0x80 up pass through unchanged.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Strips spaces and tabs only, and returns a view into the caller's storage, which must outlive
// the result.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::unexpected<VoshError> bad_url(std::string_view why) {
  return fail(VoshError::Upstream{fmt::format("invalid URL: {}", why)});
}

// Refuses controls, space, DEL and every non-ASCII byte, so an internationalised name passes only
// in its ASCII form. ':' is not listed because parse_url has already cut the host at its first
// colon.
bool is_host_byte(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '<':
    case '>':
    case '"':
    case '{':
    case '}':
    case '|':
    case '\\':
    case '^':
    case '`':
    case '/':
    case '?':
    case '#':
    case '@':
    case '[':
    case ']':
      return false;
    default:
      return true;
  }
}

std::uint16_t default_port(std::string_view scheme) {
  return scheme == "https" ? 443 : 80;
}

// Length of a leading "scheme:" (letters, digits, "+-." after a letter), or 0.
std::size_t scheme_length(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ':') return i;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// Judges the text alone, with no name lookup: a name that merely resolves to a loopback address is
// not recognised.
bool is_loopback_host(std::string_view host) {
  std::string h = to_lower(host);
  if (h == "localhost" || h.ends_with(".localhost") || h == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (!h.starts_with("127.")) return false;
  int dots = 0;
  for (char c : h) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      // Any other byte rules out an address, so a name such as "127.0.0.1.example.com" is not
      // taken for loopback.
      return false;
    }
  }
  return dots == 3;
}

std::string env_first(const char* a, const char* b) {
  for (const char* name : {a, b}) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as unset, so `b` still gets its turn.
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

}  // namespace

std::string ParsedUrl::origin() const {
  return ipv6 ? fmt::format("{}://[{}]:{}", scheme, host, port)
              : fmt::format("{}://{}:{}", scheme, host, port);
}

std::string ParsedUrl::host_header() const {
  std::string h = ipv6 ? fmt::format("[{}]", host) : host;
  if (port != default_port(scheme)) h += fmt::format(":{}", port);
  return h;
}

// Splits in a fixed order: scheme, authority, user information, host, port, target. The host comes
// back non-empty and the port between 1 and 65535.
Result<ParsedUrl> parse_url(std::string_view url) {
  ParsedUrl out;
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return bad_url("missing scheme");
  out.scheme = to_lower(url.substr(0, sep));
  if (out.scheme != "http" && out.scheme != "https") {
    return bad_url(fmt::format("unsupported scheme \"{}\"", out.scheme));
  }
  std::string_view rest = url.substr(sep + 3);
  // The authority ends at the first of these bytes; with none, `end` is npos and the whole rest is
  // authority.
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // The last '@' counts, so in "u:p@ss@host" the host is "host" and not "ss@host".
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);  // credentials in a URL are never sent
  }
  std::string_view port_text;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad_url("unterminated IPv6 address");
    out.host = std::string(authority.substr(1, close - 1));
    out.ipv6 = true;
    // Only hex digits, ':' and '.' pass, so an address with a zone suffix such as "%eth0" is
    // refused.
    for (char c : out.host) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
        return bad_url("invalid IPv6 address");
      }
    }
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad_url("invalid authority");
      port_text = after.substr(1);
    }
  } else {
    // Cutting at the first colon means an IPv6 address without brackets fails: "::1" leaves an
    // empty host.
    std::size_t colon = authority.find(':');
    out.host = to_lower(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    for (char c : out.host) {
      if (!is_host_byte(static_cast<unsigned char>(c))) return bad_url("invalid host");
    }
  }
  if (out.host.empty()) return bad_url("empty host");
  out.port = default_port(out.scheme);
  if (!port_text.empty()) {
    unsigned value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return bad_url("invalid port");
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checked after each digit, so `value` never exceeds 655359 and a long run of digits cannot
      // wrap round into a valid port.
      if (value > 65535) return bad_url("invalid port");
    }
    if (value == 0) return bad_url("invalid port");
    out.port = static_cast<std::uint16_t>(value);
  }
  // The target goes into the request line as written; only bytes that would break the
  // line (controls, space, DEL) are refused.
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7F) return bad_url("invalid character in path or query");
  }
  if (target.starts_with('#')) target = {};
  if (target.starts_with('?')) {
    out.target = "/" + std::string(target);
  } else {
    out.target = target.empty() ? "/" : std::string(target);
  }
  return out;
}

std::string redact_url_userinfo(std::string_view url) {
  // The authority follows "scheme://" or "//"; a URL written without either (a base URL
  // missing its scheme) is read from its start, so its credentials are hidden too.
  std::size_t from = 0;
  // npos is the largest size_t, so a missing "://" makes this comparison false. A "://" behind an
  // earlier '/', '?' or '#' belongs to the path or query and is not taken as the scheme's end.
  if (const std::size_t sep = url.find("://"); sep < url.find_first_of("/?#")) {
    from = sep + 3;
  } else if (url.starts_with("//")) {
    from = 2;
  }
  const std::string_view authority = url.substr(from, url.find_first_of("/?#", from) - from);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return fmt::format("{}***{}", url.substr(0, from), url.substr(from + at));
}

Result<void> check_base_url(std::string_view base) {
  VOSH_TRY(parsed, parse_url(base));
  (void)parsed;
  const std::size_t host_end = base.find_first_of("/?#", base.find("://") + 3);
  if (host_end != std::string_view::npos && base.find('@', host_end) != std::string_view::npos) {
    return bad_url("\"@\" after the host");
  }
  return {};
}

std::string redact_unparsed_url(std::string_view url) {
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  // A "://" after that "@" is in a path or query, not the scheme's end.
  const std::size_t sep = url.find("://");
  const std::size_t from = sep < at ? sep + 3 : 0;
  return fmt::format("{}***{}", url.substr(0, from), url.substr(at));
}

// Returns an absolute URL that parse_url has accepted, or an error. The fragment is dropped first,
// so a Location of only "#top" counts as empty.
Result<std::string> resolve_location(const ParsedUrl& base, std::string_view location) {
  std::string_view loc = trim(location);
  if (std::size_t hash = loc.find('#'); hash != std::string_view::npos) loc = loc.substr(0, hash);
  if (loc.empty()) return bad_url("empty Location");
  if (scheme_length(loc) > 0) {
    // parse_url serves as a check here, refusing schemes other than http and https; the text
    // itself is returned unchanged.
    VOSH_TRY(parsed, parse_url(loc));
    (void)parsed;
    return std::string(loc);
  }
  std::string origin = fmt::format("{}://{}", base.scheme, base.host_header());
  std::string result;
  // Must be tested before the single '/', which would otherwise take "//other/x" as a path on the
  // base host.
  if (loc.starts_with("//")) {
    result = fmt::format("{}:{}", base.scheme, loc);
  } else if (loc.starts_with('/')) {
    result = origin + std::string(loc);
  } else {
    std::string_view path = base.target;
    path = path.substr(0, path.find('?'));
    if (loc.starts_with('?')) {
      // A query alone replaces the base's query and keeps its path: "?p=2" against "/a/b?x=1"
      // gives "/a/b?p=2".
      result = origin + std::string(path) + std::string(loc);
    } else {
      std::size_t slash = path.rfind('/');
      // Keeps everything up to and including the last slash, so "c" against "/a/b" gives "/a/c".
      std::string_view dir = slash == std::string_view::npos ? "/" : path.substr(0, slash + 1);
      result = origin + std::string(dir) + std::string(loc);
    }
  }
  // The joined URL is parsed too, so a Location with, say, a space in its path fails here.
  VOSH_TRY(check, parse_url(result));
  (void)check;
  return result;
}

// Takes a copy of the variables, the lower-case name winning over the upper-case one; later
// changes to the environment need a new call.
ProxyEnv ProxyEnv::from_environment() {
  ProxyEnv env;
  env.http_proxy = env_first("http_proxy", "HTTP_PROXY");
  env.https_proxy = env_first("https_proxy", "HTTPS_PROXY");
  env.all_proxy = env_first("all_proxy", "ALL_PROXY");
  env.no_proxy = env_first("no_proxy", "NO_PROXY");
  return env;
}

std::optional<std::string> ProxyEnv::proxy_for(const ParsedUrl& url) const {
  // Comes before any setting is looked at, so loopback hosts go direct even when no_proxy is
  // empty.
  if (is_loopback_host(url.host)) return std::nullopt;
  std::string chosen = url.scheme == "https" ? https_proxy : http_proxy;
  if (chosen.empty()) chosen = all_proxy;
  if (chosen.empty()) return std::nullopt;

  std::string host = to_lower(url.host);
  std::string_view list = no_proxy;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    // The list advances before any `continue`, so empty entries, as in "a,,b", cannot stall the
    // loop.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (item.empty()) continue;
    if (item == "*") return std::nullopt;
    std::string entry = to_lower(item);
    if (entry.starts_with('[')) {
      std::size_t close = entry.find(']');
      // "[::1]:8080" is reduced to "::1", the bracketless form in which ParsedUrl keeps the host.
      entry = entry.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else if (std::size_t colon = entry.find(':');
               colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) {
      entry.resize(colon);  // "host:port": the port is not compared
    }
    // The two steps together turn "*.example.com" and ".example.com" into "example.com", so all
    // three spellings match the domain itself and its subdomains.
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (entry.starts_with('.')) entry.erase(0, 1);
    if (entry.empty()) continue;
    if (host == entry) return std::nullopt;
    // The byte before the suffix must be a dot: "api.example.com" matches "example.com",
    // "badexample.com" does not. The size test comes first because it keeps the index from going
    // below zero.
    if (host.size() > entry.size() && host.ends_with(entry) &&
        host[host.size() - entry.size() - 1] == '.') {
      return std::nullopt;
    }
  }
  return chosen;
}

}  // namespace vosh_daemon
