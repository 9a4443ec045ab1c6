// libFuzzer target for the URL splitter and redirect resolution: a URL that
// splits, put together again from its parts, splits the same; a resolved
// Location is a URL that splits, on the same origin when it was relative. A
// URL with its user and password hidden splits as before, and hiding them
// again changes nothing.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http_client.hpp"

using vosh_daemon::ParsedUrl;

namespace {

bool same(const ParsedUrl& a, const ParsedUrl& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port && a.target == b.target &&
         a.ipv6 == b.ipv6;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = vosh_daemon::parse_url(text)) {
    if (url->scheme != "http" && url->scheme != "https") std::abort();
    if (url->host.empty() || url->port == 0 || !url->target.starts_with('/')) std::abort();
    auto again = vosh_daemon::parse_url(url->origin() + url->target);
    if (!again || !same(*url, *again)) std::abort();
    auto by_host = vosh_daemon::parse_url(url->scheme + "://" + url->host_header() + url->target);
    if (!by_host || !same(*url, *by_host)) std::abort();
  }
  const std::string shown = vosh_daemon::redact_url_userinfo(text);
  if (vosh_daemon::redact_url_userinfo(shown) != shown) std::abort();
  if (auto url = vosh_daemon::parse_url(text)) {
    auto again = vosh_daemon::parse_url(shown);
    if (!again || !same(*url, *again)) std::abort();
  }
  for (std::string_view base_text :
       {"https://api.example.com/v1/chat/completions?x=1", "http://[::1]:7878/a/b/"}) {
    auto base = vosh_daemon::parse_url(base_text);
    if (!base) std::abort();
    auto resolved = vosh_daemon::resolve_location(*base, text);
    if (!resolved) continue;
    auto next = vosh_daemon::parse_url(*resolved);
    if (!next) std::abort();
    const bool relative = !text.empty() && text.find("://") == std::string_view::npos &&
                          text.find_first_not_of(" \t") != std::string_view::npos &&
                          text[text.find_first_not_of(" \t")] != '/';
    if (relative && next->origin() != base->origin()) std::abort();
  }
  return 0;
}
