#include "http_client.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "step_deadline.hpp"

namespace vosh_daemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using vosh_core::fail;
using vosh_core::Result;
using vosh_core::VoshError;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
// Sizes both the receive buffer and the piece handed to the caller, so one read yields at most 64
// KiB of body.
constexpr std::size_t kPieceSize = 64 * 1024;
// A redirect's own body is read away so its connection can be reused; larger ones close it.
constexpr std::size_t kRedirectDrainCap = 64 * 1024;

using Parser = http::response_parser<http::buffer_body>;
// The body is sent from the caller's request, never copied.
using OutgoingRequest = http::request<http::span_body<const char>>;
using Clock = std::chrono::steady_clock;

std::unexpected<VoshError> upstream_error(std::string text) {
  return fail(VoshError::Upstream{std::move(text)});
}

// The lookup race in resolve sets the same Beast timeout code, so a slow name server and a slow
// peer are worded alike.
std::string describe(const error_code& ec) {
  if (ec == beast::error::timeout) return "operation timed out";
  return ec.message();
}

// Changes ASCII letters only and ignores the locale, as header names and URL schemes need.
std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  // The unsigned type matters: std::isalnum is undefined for the negative values a plain char can
  // hold.
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Values go on the wire verbatim; a line break or NUL would split the header block.
bool is_safe_value(std::string_view v) {
  // The explicit length keeps the NUL in the set; a view made from the literal alone would end
  // before it.
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Whether a Transfer-Encoding value names no coding but chunked, once over all its fields
// (`chunked` counts them). The client only undoes the chunking: any other coding, or chunked
// twice, would reach the caller as if it were the plain body.
bool only_chunked(std::string_view value, int& chunked) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty()) continue;  // a list may hold empty elements
    if (!beast::iequals(item, "chunked") || ++chunked > 1) return false;
  }
  return true;
}

std::string base64(std::string_view in) {
  // Every started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock adds a NUL that the
  // resize drops: 5 bytes need 4 * 2 + 1 = 9 here and leave 8.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hex digits after it is copied as it stands: "a%3Ab" becomes "a:b", while
    // "50%" and "%4" stay unchanged.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// An idle connection whose peer already closed it (or sent stray bytes) must not carry a
// new request: the request could be lost after being written.
bool still_usable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A zero timeout makes this a pure check. A healthy idle socket has nothing to read, so pending
  // bytes, a hang-up and a failed poll all count as unusable.
  int r = ::poll(&p, 1, 0);
  return r == 0;
}

// Hides whether the stream is plain or TLS, so the pool and the response body handle both alike.
// The operations report failure through `ec` instead of throwing.
struct Connection {
  virtual ~Connection() = default;
  virtual beast::tcp_stream& tcp() = 0;
  virtual StepDeadline& deadline() = 0;
  virtual asio::awaitable<std::size_t> write(OutgoingRequest& req, error_code& ec) = 0;
  virtual asio::awaitable<void> read_header(Parser& p, error_code& ec) = 0;
  virtual asio::awaitable<void> read_some(Parser& p, error_code& ec) = 0;

  // Room for a whole piece from the start: a flat_buffer reads no more than its free space
  // (at least 512 bytes), so one left at its first size would turn a stream into tiny reads.
  Connection() { buffer.reserve(kPieceSize); }

  // Holds bytes received but not yet parsed. Body bytes that came along with the head wait here,
  // and it must be empty before the connection is pooled.
  beast::flat_buffer buffer;
  // Where the parser puts body bytes for the caller; kept for the connection's life.
  std::unique_ptr<char[]> piece = std::make_unique_for_overwrite<char[]>(kPieceSize);
  Clock::time_point idle_since{};
  // Set by Pool::take; it permits the single retry in send_once, because a kept connection may
  // have been closed by the peer at the moment of use.
  bool reused = false;
};

template <class Stream>
struct ConnectionOf final : Connection {
  // The stream member is declared first, so tcp() already reaches the moved-in stream when `step`
  // is built from it.
  explicit ConnectionOf(Stream s) : stream(std::move(s)), step(tcp()) {}
  beast::tcp_stream& tcp() override { return beast::get_lowest_layer(stream); }
  StepDeadline& deadline() override { return step; }
  // The returned byte count matters on failure as well: send_once retries only when it is 0.
  asio::awaitable<std::size_t> write(OutgoingRequest& req, error_code& ec) override {
    co_return co_await http::async_write(stream, req,
                                         asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::awaitable<void> read_header(Parser& p, error_code& ec) override {
    co_await http::async_read_header(stream, buffer, p,
                                     asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::awaitable<void> read_some(Parser& p, error_code& ec) override {
    co_await http::async_read_some(stream, buffer, p,
                                   asio::redirect_error(asio::use_awaitable, ec));
  }
  Stream stream;
  StepDeadline step;  // after the stream: gone before it
};

using SslStream = beast::ssl_stream<beast::tcp_stream>;

// Idle connections are kept per io_context as well as per route: a connection is only
// reused on the context that runs its socket, so its completions never change threads.
struct PoolKey {
  // Serves as an identity to compare and is never dereferenced.
  const void* context = nullptr;
  std::string route;
  auto operator<=>(const PoolKey&) const = default;
};

// Idle connections by key, oldest first in each list. The mutex covers the map only; a connection
// that was taken out belongs to its taker alone. Each ResponseBody shares ownership of the pool,
// so it can return a connection after the client is gone.
class Pool {
 public:
  Pool(std::size_t max_idle, std::chrono::milliseconds idle_timeout)
      : max_idle_(max_idle), idle_timeout_(idle_timeout) {}

  std::unique_ptr<Connection> take(const PoolKey& key) {
    for (;;) {
      std::unique_ptr<Connection> c;
      {
        std::lock_guard lock(mu_);
        auto it = idle_.find(key);
        if (it == idle_.end() || it->second.empty()) return nullptr;
        // The newest goes first, as it is the least likely to have been closed by the peer.
        // Rejected ones are dropped one per round until a usable one turns up or the list is
        // empty.
        c = std::move(it->second.back());
        it->second.pop_back();
      }
      // Checked and, if stale, closed outside the lock.
      if (Clock::now() - c->idle_since < idle_timeout_ &&
          still_usable(c->tcp().socket().native_handle())) {
        c->reused = true;
        return c;
      }
    }
  }

  // Expects a connection whose last response was read to its end. The idle time starts here, and
  // take() compares it with the timeout; no timer removes expired connections in between.
  void put(const PoolKey& key, std::unique_ptr<Connection> c) {
    c->deadline().idle();
    c->idle_since = Clock::now();
    // Declared before the lock and therefore destroyed after it is released, so closing the
    // evicted socket does not hold up other users of the pool.
    std::unique_ptr<Connection> evicted;
    std::lock_guard lock(mu_);
    auto& list = idle_[key];
    if (list.size() >= max_idle_) {
      evicted = std::move(list.front());
      list.erase(list.begin());
    }
    list.push_back(std::move(c));
  }

  std::size_t idle_count() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    // Counts connections that have outlived the idle timeout too, as long as no take() or put()
    // has removed them.
    for (const auto& [key, list] : idle_) n += list.size();
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::map<PoolKey, std::vector<std::unique_ptr<Connection>>> idle_;
  std::size_t max_idle_;
  std::chrono::milliseconds idle_timeout_;
};

// The executor new connections of a coroutine running on `caller` are made on: its
// io_context's own executor (any strand stripped, so the socket serves every coroutine of
// that context alike), or `caller` itself on other kinds of context.
asio::any_io_executor home_executor(const asio::any_io_executor& caller) {
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* io = caller.target<IoExecutor>()) return *io;
  if (const auto* strand = caller.target<asio::strand<IoExecutor>>()) {
    return strand->get_inner_executor();
  }
  return caller;
}

// Other 3xx answers, such as 304, go to the caller as they are.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<std::string_view> HttpResponseHead::header(std::string_view lower_name) const {
  // Compares exactly, which works because send_once stores the names in lower case. Of a repeated
  // header the first value is returned, and the view lasts only as long as this head.
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return std::string_view(value);
  }
  return std::nullopt;
}

std::string client_error_text(const VoshError& error) {
  if (const auto* up = error.get<VoshError::Upstream>()) return up->text;
  return error.display();
}

// Goes from reading to `complete` (all received, last piece still with the caller) to `done`
// (connection given up). An empty last piece skips the middle step, and an error leads straight to
// `done`.
struct ResponseBody::State {
  std::shared_ptr<Pool> pool;
  PoolKey key;
  std::unique_ptr<Connection> conn;
  std::unique_ptr<Parser> parser;
  std::chrono::milliseconds read_timeout{};
  bool done = false;
  // The message is complete but its last piece (in the connection's buffer) is still out.
  bool complete = false;
  bool aborted = false;
  // A framing fault take_buffered() met, for the next read.
  std::optional<error_code> failed;

  ~State() {
    // A caller that drops the body after the last piece, without the final empty read, still gets
    // the connection pooled. In mid-message the connection is simply destroyed and so closed.
    if (complete) finish();
  }

  // Hands the connection back once its message is complete and nothing else is buffered.
  void finish() {
    done = true;
    complete = false;
    // Leftover bytes would be parsed as the start of the next response, so such a connection is
    // closed, as is one the peer does not keep alive. After put() the pointer is empty and the
    // reset below does nothing.
    if (conn && parser->keep_alive() && conn->buffer.size() == 0) {
      pool->put(key, std::move(conn));
    }
    conn.reset();
  }
};

// These members are defined after State because unique_ptr needs the complete type to destroy it.
ResponseBody::ResponseBody() = default;
ResponseBody::ResponseBody(std::unique_ptr<State> state) : state_(std::move(state)) {}
ResponseBody::ResponseBody(ResponseBody&&) noexcept = default;
ResponseBody& ResponseBody::operator=(ResponseBody&&) noexcept = default;
ResponseBody::~ResponseBody() = default;

bool ResponseBody::done() const {
  return !state_ || state_->done;
}

void ResponseBody::abort() {
  // Once the message is complete there is no read left to stop, and the connection stays fit for
  // reuse.
  if (!state_ || state_->done || state_->complete || !state_->conn) return;
  // The flag covers a read that had already succeeded when the socket was closed; read_some turns
  // that success into an abort.
  state_->aborted = true;
  state_->conn->tcp().close();
}

// Hands out body bytes that arrived with earlier reads, without waiting for the network. An empty
// view does not mean the end: the body may be finished, failed or just not here yet, and the next
// read_some tells which.
std::string_view ResponseBody::take_buffered() {
  if (!state_ || state_->done || state_->complete || state_->failed || !state_->conn) return {};
  State& s = *state_;
  auto& body = s.parser->get().body();
  char* piece = s.conn->piece.get();
  body.data = piece;
  body.size = kPieceSize;
  // As Beast's read_some does, without its read: a chunk cut short stays in the buffer.
  while (s.conn->buffer.size() > 0 && !s.parser->is_done() && body.size == kPieceSize) {
    error_code ec;
    const std::size_t used = s.parser->put(s.conn->buffer.data(), ec);
    // The consumed bytes are removed before the error is looked at, because the parser can use
    // part of the buffer and still ask for more input or more room.
    s.conn->buffer.consume(used);
    if (ec == http::error::need_more || ec == http::error::need_buffer) break;
    if (ec) {
      s.failed = ec;
      return {};
    }
    if (used == 0) break;
  }
  // Beast lowers body.size to the room left: 65536 - 65236 means 300 bytes were written.
  const std::size_t got = kPieceSize - body.size;
  if (s.parser->is_done()) {
    if (got == 0) {
      s.finish();
      return {};
    }
    s.complete = true;  // as in read_some: the piece lives in the connection
  }
  return {piece, got};
}

bool ResponseBody::received() const {
  // True one step before done(), while the last piece is still in use. done() must be asked first
  // because it also covers a missing state.
  return done() || state_->complete;
}

// Returns the next piece as soon as some bytes are there; an empty view means the end of the body.
// The view points into the connection's own storage, so it is valid only until the next read or
// the end of this body.
asio::awaitable<Result<std::string_view>> ResponseBody::read_some() {
  if (!state_ || state_->done) co_return std::string_view{};
  State& s = *state_;
  if (s.complete) {
    // The last piece has been used: the connection may serve another request now.
    s.finish();
    co_return std::string_view{};
  }
  if (s.failed) {
    // A failure is reported once. Later calls find `done` set and return the empty view, so a
    // caller must stop at the first error rather than read on.
    s.done = true;
    s.conn.reset();
    co_return upstream_error(fmt::format("read response body: {}", describe(*s.failed)));
  }
  for (;;) {
    auto& body = s.parser->get().body();
    char* piece = s.conn->piece.get();
    body.data = piece;
    body.size = kPieceSize;
    // The limit applies to each read, not to the whole body, so a long stream may run on as long
    // as every read ends in time.
    s.conn->deadline().start(s.read_timeout);
    error_code ec;
    co_await s.conn->read_some(*s.parser, ec);
    // This code says that the piece is full, which is a normal result here; the rest of the input
    // stays in the buffer for the next call.
    if (ec == http::error::need_buffer) ec = {};
    s.conn->deadline().finish(ec);
    if (s.aborted && !ec) ec = asio::error::operation_aborted;
    if (ec) {
      s.done = true;
      s.conn.reset();
      co_return upstream_error(fmt::format("read response body: {}", describe(ec)));
    }
    std::size_t got = kPieceSize - s.parser->get().body().size;
    if (s.parser->is_done()) {
      if (got == 0) {
        s.finish();
        co_return std::string_view{};
      }
      // The piece lives in the connection: pooled now, another request could overwrite it
      // before the caller is done with it.
      s.complete = true;
    }
    // A read can bring only a chunk header and no body bytes. Going round again keeps an empty
    // view from being taken for the end.
    if (got > 0) co_return std::string_view(piece, got);
  }
}

// Collects the body up to and including `cap` bytes: with a cap of 10, pieces of 6 and 4 fit,
// while 6 and 5 fail. Each piece is copied at once because the next read overwrites it.
asio::awaitable<Result<std::string>> ResponseBody::read_all(std::size_t cap) {
  std::string out;
  for (;;) {
    auto piece = co_await read_some();
    if (!piece) co_return fail(piece.error());
    if (piece->empty()) co_return out;
    if (out.size() + piece->size() > cap) {
      state_.reset();  // closes the connection mid-body
      co_return upstream_error(fmt::format("response body longer than {} bytes", cap));
    }
    out.append(*piece);
  }
}

// ---------------------------------------------------------------------------------------------

struct HttpClient::Impl {
  HttpClientOptions options;
  ssl::context tls{ssl::context::tls_client};
  ProxyEnv proxy_env;
  std::shared_ptr<Pool> pool;

  struct Route {
    // The route part of the PoolKey; connections with equal keys must be interchangeable for any
    // request on that route.
    std::string key;
    std::optional<ParsedUrl> proxy;
    std::string proxy_auth;  // "Basic ..." or empty
  };

  Result<Route> route_for(const ParsedUrl& url) const {
    Route r;
    std::optional<std::string> proxy_url;
    if (options.use_env_proxy) proxy_url = proxy_env.proxy_for(url);
    if (!proxy_url) {
      r.key = url.origin();
      return r;
    }
    std::string text = *proxy_url;
    if (text.find("://") == std::string::npos) text = "http://" + text;
    std::string scheme = to_lower(text.substr(0, text.find("://")));
    if (scheme != "http") {
      return upstream_error(fmt::format("unsupported proxy scheme \"{}\"", scheme));
    }
    auto parsed = parse_url(text);
    if (!parsed) return upstream_error("invalid proxy URL");
    std::string_view auth = text;
    auth.remove_prefix(text.find("://") + 3);
    // Cutting at the first "/", "?" or "#" keeps an "@" in a later part of the URL from being read
    // as the end of the credentials. The last "@" before that counts, so a user part may contain
    // one itself.
    auth = auth.substr(0, auth.find_first_of("/?#"));
    if (std::size_t at = auth.rfind('@'); at != std::string_view::npos) {
      r.proxy_auth = "Basic " + base64(percent_decode(auth.substr(0, at)));
    }
    r.proxy = *parsed;
    // A tunnel leads to one https origin, so that origin is in the key. Plain http requests name
    // their target themselves, so all of them share "http via" the proxy's origin.
    r.key =
        fmt::format("{} via {}", url.scheme == "https" ? url.origin() : "http", parsed->origin());
    return r;
  }

  // Name lookup that gives up at the deadline even when the resolver itself hangs.
  asio::awaitable<Result<tcp::resolver::results_type>> resolve(const asio::any_io_executor& ex,
                                                               const std::string& host,
                                                               std::uint16_t port,
                                                               Clock::time_point deadline,
                                                               SendCancel* cancel) {
    // The lookup handler and the timer wait both run on this strand, so `finished` and the results
    // need no lock.
    auto strand = asio::make_strand(ex);
    struct Race {
      explicit Race(asio::strand<asio::any_io_executor> s) : resolver(s), timer(s) {}
      tcp::resolver resolver;
      asio::steady_timer timer;
      bool finished = false;
      error_code ec;
      tcp::resolver::results_type results;
    };
    // Shared ownership lets a lookup that answers after the deadline still find its state; it sees
    // `finished` set and returns.
    auto race = std::make_shared<Race>(strand);
    if (cancel) {
      // Ends the race as its deadline would.
      cancel->set_stop(
          [race] { asio::post(race->timer.get_executor(), [race] { race->timer.cancel(); }); });
    }
    auto run = [](std::shared_ptr<Race> race, std::string host, std::string port,
                  Clock::time_point deadline) -> asio::awaitable<void> {
      race->timer.expires_at(deadline);
      race->resolver.async_resolve(
          host, port,
          asio::bind_executor(race->timer.get_executor(),
                              [race](error_code ec, tcp::resolver::results_type results) {
                                if (race->finished) return;
                                race->finished = true;
                                race->ec = ec;
                                race->results = std::move(results);
                                race->timer.cancel();
                              }));
      error_code wait_ec;
      // The lookup handler cannot run before this coroutine suspends, as both use the strand, so
      // its cancel() finds the wait already pending. The wait ends by deadline, by a finished
      // lookup or by a stop request.
      co_await race->timer.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
      // Still unfinished here means that the lookup lost, and whatever it delivers later is
      // ignored.
      if (!race->finished) {
        race->finished = true;
        race->ec = beast::error::timeout;
        race->resolver.cancel();
      }
    };
    co_await asio::co_spawn(strand, run(race, host, std::to_string(port), deadline),
                            asio::use_awaitable);
    if (race->ec) {
      co_return upstream_error(fmt::format("dns lookup of {}: {}", host, describe(race->ec)));
    }
    co_return race->results;
  }

  asio::awaitable<Result<std::unique_ptr<Connection>>> connect(const asio::any_io_executor& ex,
                                                               const ParsedUrl& url,
                                                               const Route& route,
                                                               std::chrono::milliseconds limit,
                                                               SendCancel* cancel) {
    // One deadline covers lookup, TCP connect, proxy tunnel and TLS handshake together: with a
    // limit of 10 s, a lookup of 3 s leaves 7 s for the rest.
    Clock::time_point deadline = Clock::now() + limit;
    // The host the socket goes to. TLS below is still set up for url.host, since a tunnel ends at
    // the origin and not at the proxy.
    const ParsedUrl& hop = route.proxy ? *route.proxy : url;
    auto addrs = co_await resolve(ex, hop.host, hop.port, deadline, cancel);
    if (!addrs) co_return fail(addrs.error());
    if (cancel && cancel->cancelled()) co_return upstream_error("request cancelled");

    beast::tcp_stream stream(ex);
    if (cancel) cancel->set_stop([&stream] { stream.close(); });
    stream.expires_at(deadline);
    error_code ec;
    co_await stream.async_connect(*addrs, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_return upstream_error(
          fmt::format("connect to {}:{}: {}", hop.host, hop.port, describe(ec)));
    }
    stream.socket().set_option(tcp::no_delay(true), ec);

    // Only https needs a tunnel; a plain http request is sent to the proxy itself, with the full
    // URL written by send_once.
    if (route.proxy && url.scheme == "https") {
      http::request<http::empty_body> req;
      req.version(11);
      req.method(http::verb::connect);
      // An IPv6 host gets its brackets back so that the port stays separable, as in "[::1]:443".
      req.target(fmt::format("{}:{}", url.ipv6 ? "[" + url.host + "]" : url.host, url.port));
      req.set(http::field::host, req.target());
      if (!route.proxy_auth.empty()) req.set(http::field::proxy_authorization, route.proxy_auth);
      co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
      beast::flat_buffer buf;
      http::response_parser<http::empty_body> p;
      p.skip(true);  // a CONNECT answer has no body; the tunnel follows the head
      p.header_limit(kHeaderLimit);
      if (!ec) {
        co_await http::async_read_header(stream, buf, p,
                                         asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) {
        co_return upstream_error(
            fmt::format("proxy CONNECT via {}:{}: {}", hop.host, hop.port, describe(ec)));
      }
      unsigned status = p.get().result_int();
      // In TLS the client speaks first, so bytes already following the proxy's head do not belong
      // to the handshake. They would also be lost, since `buf` ends with this block.
      if (status < 200 || status > 299 || buf.size() != 0) {
        co_return upstream_error(
            fmt::format("proxy CONNECT via {}:{}: proxy answered {}", hop.host, hop.port, status));
      }
    }

    if (url.scheme != "https") {
      // The connect deadline must not run on into the requests; from here each step is timed by
      // the connection's own StepDeadline.
      stream.expires_never();
      co_return std::make_unique<ConnectionOf<beast::tcp_stream>>(std::move(stream));
    }

    SslStream tls_stream(std::move(stream), tls);
    // The socket has moved into tls_stream, so the stop action has to act on it there.
    if (cancel) {
      cancel->set_stop([&tls_stream] { beast::get_lowest_layer(tls_stream).close(); });
    }
    SSL* native = tls_stream.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    // A certificate for "*.example.com" may match, but one with a partial label such as
    // "w*.example.com" may not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    error_code addr_ec;
    (void)asio::ip::make_address(url.host, addr_ec);
    // IP literals are checked against the certificate's IP entries and get no SNI.
    bool host_ok = !addr_ec ? X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) == 1
                            : (SSL_set_tlsext_host_name(native, url.host.c_str()) == 1 &&
                               X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), 0) == 1);
    if (!host_ok) co_return upstream_error(fmt::format("tls setup for {}", url.host));
    // Chain and name are checked during the handshake, so the expected name must be set before it;
    // a mismatch then appears as a handshake error.
    tls_stream.set_verify_mode(ssl::verify_peer);
    co_await tls_stream.async_handshake(ssl::stream_base::client,
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_return upstream_error(fmt::format("tls handshake with {}: {}", url.host, describe(ec)));
    }
    beast::get_lowest_layer(tls_stream).expires_never();
    co_return std::make_unique<ConnectionOf<SslStream>>(std::move(tls_stream));
  }

  asio::awaitable<Result<HttpResponse>> send_once(const HttpRequest& req, const ParsedUrl& url) {
    auto route = route_for(url);
    if (!route) co_return fail(route.error());
    asio::any_io_executor home = home_executor(co_await asio::this_coro::executor);
    PoolKey key{&asio::query(home, asio::execution::context), route->key};
    auto connect_limit = req.connect_timeout.value_or(options.connect_timeout);
    auto read_limit = req.read_timeout.value_or(options.read_timeout);

    OutgoingRequest out;
    out.version(11);
    out.method_string(req.method);
    // A plain-HTTP hop through a proxy names the whole URL in the request line.
    out.target(route->proxy && url.scheme == "http"
                   ? fmt::format("http://{}{}", url.host_header(), url.target)
                   : url.target);
    for (const auto& [name, value] : req.headers) {
      if (beast::iequals(name, "host") || beast::iequals(name, "content-length") ||
          beast::iequals(name, "transfer-encoding")) {
        continue;
      }
      if (!is_token(name))
        co_return upstream_error(fmt::format("invalid header name \"{}\"", name));
      if (!is_safe_value(value)) {
        co_return upstream_error(fmt::format("invalid value of header {}", name));
      }
      out.insert(name, value);
    }
    out.set(http::field::host, url.host_header());
    if (route->proxy && url.scheme == "http" && !route->proxy_auth.empty()) {
      out.set(http::field::proxy_authorization, route->proxy_auth);
    }
    const std::string_view payload = req.borrowed_body.value_or(req.body);
    out.body() = {payload.data(), payload.size()};
    out.prepare_payload();
    const bool head_only = req.method == "HEAD";
    SendCancel* cancel = req.cancel;
    // No step of this call may be closed once it has returned.
    struct ClearStop {
      SendCancel* cancel;
      ~ClearStop() {
        if (cancel) cancel->set_stop(nullptr);
      }
    } clear_stop{cancel};

    for (int attempt = 0;; ++attempt) {
      std::unique_ptr<Connection> conn = attempt == 0 ? pool->take(key) : nullptr;
      if (!conn) {
        auto fresh = co_await connect(home, url, *route, connect_limit, cancel);
        if (!fresh) co_return fail(fresh.error());
        conn = std::move(*fresh);
      }
      if (cancel) {
        if (cancel->cancelled()) co_return upstream_error("request cancelled");
        cancel->set_stop([c = conn.get()] { c->tcp().close(); });
      }
      error_code ec;
      conn->deadline().start(read_limit);
      std::size_t written = co_await conn->write(out, ec);
      conn->deadline().finish(ec);
      if (ec) {
        // Nothing reached the peer of a reused connection: it is safe to try a new one.
        if (conn->reused && written == 0 && attempt == 0 && !(cancel && cancel->cancelled())) {
          continue;
        }
        co_return upstream_error(fmt::format("write request: {}", describe(ec)));
      }

      auto parser = std::make_unique<Parser>();
      // One limit for the whole wait: interim answers that keep coming never extend it.
      conn->deadline().start(read_limit);
      for (;;) {
        parser->header_limit(kHeaderLimit);
        parser->body_limit(boost::none);
        if (head_only) parser->skip(true);
        co_await conn->read_header(*parser, ec);
        if (ec) break;
        unsigned status = parser->get().result_int();
        if (status < 100 || status > 199 || status == 101) break;
        parser = std::make_unique<Parser>();  // interim answer: the real head follows
      }
      conn->deadline().finish(ec);
      if (ec) co_return upstream_error(fmt::format("read response head: {}", describe(ec)));
      // Nothing here asks to upgrade, and a switched connection could carry no more HTTP:
      // returning closes it, so it is never pooled.
      if (parser->get().result_int() == 101) {
        co_return upstream_error("upstream switched protocols unasked (101)");
      }

      HttpResponse resp;
      const auto& msg = parser->get();
      // A bodiless answer (HEAD, 204, 304) may name its codings: no coded bytes follow.
      const bool has_body = !parser->is_done();
      int chunked = 0;
      resp.head.status = msg.result_int();
      resp.head.reason = std::string(msg.reason());
      resp.head.url = fmt::format("{}://{}{}", url.scheme, url.host_header(), url.target);
      resp.head.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
      for (const auto& field : msg) {
        if (has_body && field.name() == http::field::transfer_encoding &&
            !only_chunked(field.value(), chunked)) {
          co_return upstream_error("response body has a transfer coding other than chunked");
        }
        resp.head.headers.emplace_back(to_lower(field.name_string()), std::string(field.value()));
      }
      if (auto len = parser->content_length()) resp.head.content_length = *len;
      resp.head.chunked = parser->chunked();

      auto state = std::make_unique<ResponseBody::State>();
      state->pool = pool;
      state->key = key;
      state->conn = std::move(conn);
      state->read_timeout = read_limit;
      state->parser = std::move(parser);
      if (state->parser->is_done()) state->finish();
      resp.body = ResponseBody(std::move(state));
      co_return resp;
    }
  }
};

Result<std::shared_ptr<HttpClient>> HttpClient::create(asio::any_io_executor /*ex*/,
                                                       HttpClientOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->options = options;
  impl->pool = std::make_shared<Pool>(options.max_idle_per_key, options.idle_timeout);
  if (options.use_env_proxy) impl->proxy_env = ProxyEnv::from_environment();
  error_code ec;
  SSL_CTX_set_min_proto_version(impl->tls.native_handle(), TLS1_2_VERSION);
  impl->tls.set_default_verify_paths(ec);
  if (ec) return upstream_error(fmt::format("load system trust roots: {}", ec.message()));
  if (options.extra_ca_file) {
    // Adds to the system roots loaded above and does not replace them.
    impl->tls.load_verify_file(*options.extra_ca_file, ec);
    if (ec) {
      return upstream_error(
          fmt::format("load CA file {}: {}", *options.extra_ca_file, ec.message()));
    }
  }
  return std::make_shared<HttpClient>(std::move(impl));
}

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

std::size_t HttpClient::idle_connections() const {
  return impl_->pool->idle_count();
}

asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) {
  auto impl = impl_;  // the client may be released while the coroutine runs
  auto url = parse_url(request.url);
  if (!url) co_return fail(url.error());
  std::string origin = url->origin();
  for (int redirects = 0;; ++redirects) {
    if (request.cancel && request.cancel->cancelled())
      co_return upstream_error("request cancelled");
    auto resp = co_await impl->send_once(request, *url);
    if (!resp) co_return resp;
    auto location = resp->head.header("location");
    if (!is_redirect(resp->head.status) || !location) co_return resp;
    if (redirects >= impl->options.max_redirects) {
      co_return upstream_error(
          fmt::format("too many redirects (more than {})", impl->options.max_redirects));
    }
    auto next = resolve_location(*url, *location);
    if (!next) co_return fail(next.error());
    (void)co_await resp->body.read_all(kRedirectDrainCap);

    unsigned status = resp->head.status;
    bool to_get = (status == 303 && request.method != "HEAD") ||
                  ((status == 301 || status == 302) && request.method == "POST");
    auto drop = [&](auto pred) { std::erase_if(request.headers, pred); };
    if (to_get) {
      request.method = "GET";
      request.body.clear();
      request.borrowed_body.reset();
      drop([](const auto& h) {
        std::string n = to_lower(h.first);
        return n == "content-type" || n == "content-encoding";
      });
    }
    auto next_url = parse_url(*next);
    if (!next_url) co_return fail(next_url.error());
    // Credentials were meant for the first origin only, a tool's own API key headers too.
    if (next_url->origin() != origin) {
      drop([](const auto& h) {
        std::string n = to_lower(h.first);
        return n == "authorization" || n == "cookie" || n == "proxy-authorization" ||
               n == "x-api-key" || n == "api-key";
      });
    }
    origin = next_url->origin();
    request.url = *next;
    url = std::move(next_url);
  }
}

}  // namespace vosh_daemon
