#pragma once

// Forwarding HTTP/1.1 client: pooled connections per (scheme, host, port, proxy), TLS with
// peer and host-name verification, environment proxies, redirects and streamed bodies.
//
// Connections are opened on the io_context of the coroutine that calls send() and pooled
// per context: a pooled connection is only reused by coroutines of the context it belongs
// to. One client can thus serve several contexts, each run by its own thread, without
// moving completions between threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vosh_core/error.hpp"

namespace vosh_daemon {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpClientOptions {
  // Name lookup, TCP connect, proxy CONNECT and TLS handshake together.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Longest wait for the response head and for each later piece of the body.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(120)};
  int max_redirects = 10;
  // Extra trust anchors (PEM file) beside the system roots.
  std::optional<std::string> extra_ca_file;
  // Read HTTPS_PROXY / HTTP_PROXY / ALL_PROXY / NO_PROXY from the environment.
  bool use_env_proxy = true;
  // Idle connections kept per pool key, and how long an idle one may be reused.
  std::size_t max_idle_per_key = 32;
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(90)};
};

// Stops a send() in progress from another coroutine of the same executor (the tool that
// asked went away): the step the send waits on (name lookup, connect, TLS, writing the
// request, the head) ends at once, its connection is closed and never pooled, and send()
// fails.
class SendCancel {
 public:
  void cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    if (auto stop = std::move(stop_)) stop();
  }
  bool cancelled() const { return cancelled_; }
  // Set by the client for the step in progress: what cancel() closes.
  void set_stop(std::function<void()> stop) { stop_ = std::move(stop); }

 private:
  bool cancelled_ = false;
  std::function<void()> stop_;
};

struct HttpRequest {
  std::string method = "GET";  // any token; forwarded unchanged
  std::string url;             // "http(s)://host[:port]/path?query", target sent as written
  HeaderList headers;  // "host", "content-length", "transfer-encoding" are set by the client
  std::string body;
  // Sent in place of `body` when set; the caller keeps its bytes alive through send().
  std::optional<std::string_view> borrowed_body;
  // Per-call overrides of the client's timeouts (health probe, routing preview).
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> read_timeout;
  // Optional; must outlive the send() call.
  SendCancel* cancel = nullptr;
};

struct HttpResponseHead {
  unsigned status = 0;
  std::string reason;
  HeaderList headers;  // names in lower case, in received order, repeats kept
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  std::string url;  // the URL that answered, after redirects

  // First value of a header (name in lower case), if any.
  std::optional<std::string_view> header(std::string_view lower_name) const;
};

class ResponseBody {
 public:
  struct State;
  ResponseBody();
  explicit ResponseBody(std::unique_ptr<State> state);
  ResponseBody(ResponseBody&&) noexcept;
  ResponseBody& operator=(ResponseBody&&) noexcept;
  ~ResponseBody();  // an unfinished body closes its connection

  // The next piece of the body as soon as any of it has arrived. An empty view means the
  // body ended. The view stays valid until the next call.
  boost::asio::awaitable<vosh_core::Result<std::string_view>> read_some();
  // The whole remaining body; fails when it is longer than `cap` bytes.
  boost::asio::awaitable<vosh_core::Result<std::string>> read_all(std::size_t cap);
  bool done() const;
  // Closes the connection at once (the tool went away): a read in progress or any later one
  // fails, and the connection is never pooled. A body already read to its end is kept.
  void abort();
  // The piece the bytes that came with the head already hold (a raw body's start, or whole
  // chunks), parsed without waiting on the peer; empty when there is none yet. A framing
  // fault in them is reported by the next read_some(). The view stays valid until the next
  // call.
  std::string_view take_buffered();
  // Whether the whole body has arrived: nothing more is read from the peer.
  bool received() const;

 private:
  std::unique_ptr<State> state_;
};

struct HttpResponse {
  HttpResponseHead head;
  ResponseBody body;
};

// Errors are `VoshError::Upstream` whose text describes what failed.
class HttpClient {
 public:
  struct Impl;
  // `ex` is not used any more: connections follow the caller's context (see above).
  static vosh_core::Result<std::shared_ptr<HttpClient>> create(boost::asio::any_io_executor ex,
                                                               HttpClientOptions options = {});
  explicit HttpClient(std::shared_ptr<Impl> impl);
  ~HttpClient();

  // Sends the request, follows redirects, skips 1xx answers and returns the final head with
  // its body still to be read. The read limit covers the whole wait for that head. A 101 (no
  // request here asks to switch) and a body with a transfer coding besides chunked fail, and
  // their connection is closed.
  boost::asio::awaitable<vosh_core::Result<HttpResponse>> send(HttpRequest request);

  // Idle connections currently pooled (all keys).
  std::size_t idle_connections() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// The client's description of a failure, as used in "send to {}: {}".
std::string client_error_text(const vosh_core::VoshError& error);

// Parts of an absolute http(s) URL; the target is kept byte for byte.
struct ParsedUrl {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // without brackets for IPv6
  std::uint16_t port = 0;
  std::string target;  // path and query, "/" when empty
  bool ipv6 = false;

  std::string origin() const;       // "scheme://host:port"
  std::string host_header() const;  // host, with ":port" when not the scheme's default
};
vosh_core::Result<ParsedUrl> parse_url(std::string_view url);
// `url` as messages and answers show it: a user and password before the host become "***".
// Requests keep using the URL as it is.
std::string redact_url_userinfo(std::string_view url);
// Whether `base` can serve as the upstream base URL. Besides what parse_url refuses, an
// "@" after the host is: the sign of a user name or password cut short by a raw "/", "?"
// or "#", which would send requests to the wrong host with the rest in their path.
vosh_core::Result<void> check_base_url(std::string_view base);
// A URL that may not parse, as a message shows it: everything from after "://" (from the
// start without one) to its last "@" becomes "***", since where its user information
// ends is not known.
std::string redact_unparsed_url(std::string_view url);
// Resolves a redirect's Location against the URL it came from.
vosh_core::Result<std::string> resolve_location(const ParsedUrl& base, std::string_view location);

// Environment proxy choice for a URL; empty when the URL goes direct.
struct ProxyEnv {
  std::string http_proxy;
  std::string https_proxy;
  std::string all_proxy;
  std::string no_proxy;
  static ProxyEnv from_environment();
  // The proxy URL to use for `url`, or nullopt for a direct connection.
  std::optional<std::string> proxy_for(const ParsedUrl& url) const;
};

}  // namespace vosh_daemon
