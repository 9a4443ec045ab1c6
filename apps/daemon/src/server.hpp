#pragma once

// The HTTP/1 layer: one coroutine per connection on Boost.Beast, a router
// (router.hpp) that picks a Handler per request, and a graceful drain.
//
// A Handler gets an Exchange once the request head is read; the body is not
// read until the handler asks for it, so a middleware can refuse a request
// (bearer check, loopback guard) without touching the body. The handler then
// either answers with one full response (respond) or streams one:
//
//   co_await ex.begin_stream(std::move(head), std::nullopt);  // chunked
//   while (...) if (!co_await ex.write_chunk(piece)) co_return;  // peer gone
//   co_await ex.end_stream();   // or ex.abort_stream(): close without the last chunk
//
// Each piece is written to the socket at once (no batching, TCP_NODELAY).
// A handler that returns without answering gets a plain 500. A body left
// unread is read and dropped before the answer (within DISCARD_LIMIT and a
// time bound) so the connection can be kept alive; past either, the answer
// says "Connection: close".
// Handlers run on the connection's executor (its own context's thread, or a
// strand on a shared context); keep blocking work off it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include "step_deadline.hpp"
#include "vosh_core/error.hpp"
#include "vosh_core/records.hpp"

namespace vosh_daemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using vosh_core::Result;

// Request limits.
inline constexpr std::size_t HEADER_LIMIT = 64 * 1024;
inline constexpr std::size_t DATAPLANE_BODY_LIMIT = 16 * 1024 * 1024;
inline constexpr std::size_t CONTROL_BODY_LIMIT = 2 * 1024 * 1024;
// The chunk extensions and trailer fields of one chunked body, together.
inline constexpr std::size_t CHUNK_META_LIMIT = 64 * 1024;
// Read room of a connection that reads a request body.
inline constexpr std::size_t BODY_READ_ROOM = 64 * 1024;
// Most a connection holds of what it has read and not parsed yet. A chunk line or a trailer
// section is parsed only once it is whole, so one longer than this ends the request.
inline constexpr std::size_t READ_BUFFER_LIMIT = HEADER_LIMIT + BODY_READ_ROOM;
// Longest pause between two pieces of a request body.
inline constexpr std::chrono::seconds BODY_READ_TIMEOUT{120};
// A body that an answer leaves unread is read and dropped, to keep the connection, when it is
// at most this long and all of it arrives within DISCARD_TIME.
inline constexpr std::size_t DISCARD_LIMIT = 2 * 1024 * 1024;
inline constexpr std::chrono::seconds DISCARD_TIME{3};
// Longest wait for a complete request head: on a new connection, and on a kept-alive one
// after its answer.
inline constexpr std::chrono::seconds HEAD_TIMEOUT{60};
inline constexpr std::chrono::seconds IDLE_TIMEOUT{75};
// Descriptors kept free of client connections for upstream connections, files and the runtime.
inline constexpr std::size_t DESCRIPTOR_RESERVE = 256;

using RequestHead = http::request_header<>;
using Response = http::response<http::string_body>;
using ResponseHead = http::response_header<>;

// An absolute-form request target ("http://host:port/path?query"): its
// authority, which stands in for the Host header, and the rest in origin
// form ("/path?query", possibly empty). nullopt for any other form.
struct AbsoluteTarget {
  std::string_view authority;
  std::string_view origin_form;
};
std::optional<AbsoluteTarget> split_absolute_target(std::string_view target);

// A plain response with a body and a content type.
Response make_response(http::status status, std::string body, std::string_view content_type);

// The parser of one request head as every connection reads it: HEADER_LIMIT,
// and no body limit yet (read_body sets the route's).
std::unique_ptr<http::request_parser<http::empty_body>> make_request_parser();

// Reads one request head as every connection does, and refuses the heads that two HTTP
// readers could frame differently and that the parser alone lets through: a folded
// (obs-fold) header line, a Transfer-Encoding whose codings do not end in the one "chunked",
// a second Host. A refusal is an error of the parser's category, answered 400.
class HeadReader {
 public:
  HeadReader() : parser_(make_request_parser()) {}
  // Like the parser's put(): `input` starts with the bytes the previous call did not take.
  std::size_t put(std::string_view input, beast::error_code& ec);
  bool done() const { return parser_->is_header_done(); }
  bool got_some() const { return parser_->got_some(); }
  std::unique_ptr<http::request_parser<http::empty_body>> release() { return std::move(parser_); }

 private:
  std::unique_ptr<http::request_parser<http::empty_body>> parser_;
  // Bytes at the front of the next input already scanned for a fold.
  std::size_t scanned_ = 0;
  // Where the scan stands: 0 inside a line, 1 after CR, 2 after CRLF, 3 after CRLF CR,
  // 4 past the head's end.
  int line_state_ = 0;
};

// Counts the chunk extensions and trailer fields of one chunked body against
// CHUNK_META_LIMIT.
class ChunkMetaCount {
 public:
  // Starts counting on `parser`, whose head has been read; the parser holds on to this.
  void watch(http::request_parser<http::string_body>& parser);
  // Whether the count is over the limit so far; once the body is read, trailers included.
  bool exceeded(const http::request_parser<http::string_body>& parser) const;
  // The parser's chunk-header callback.
  void operator()(std::uint64_t size, std::string_view extensions, beast::error_code& ec);

 private:
  std::size_t head_fields_ = 0;  // bytes of the head's fields
  std::size_t extensions_ = 0;
  bool watching_ = false;
};

class Exchange {
 public:
  // `waiting`, when given, is set while the exchange waits for the client's body bytes.
  Exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
           std::unique_ptr<http::request_parser<http::empty_body>> parser,
           const std::atomic<bool>& draining, std::atomic<bool>* waiting = nullptr,
           std::chrono::milliseconds discard_time = DISCARD_TIME);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  const RequestHead& request() const;
  http::verb method() const { return request().method(); }
  std::string_view target() const { return request().target(); }
  // The target up to the first "?" ("/" when empty); an absolute-form target
  // without its scheme and authority.
  std::string_view path() const;
  // The text after the first "?"; nullopt without one, empty for a final "?".
  std::optional<std::string_view> query() const;
  // A ":name" segment of the matched route.
  std::optional<std::string_view> param(std::string_view name) const;
  void set_params(std::vector<std::pair<std::string, std::string>> params) {
    params_ = std::move(params);
  }

  // Reads the whole body, at most `limit` bytes, each read waiting at most
  // `inactivity`. Sends "100 Continue" first when the client asked for it.
  // Errors are Other with the text: "length limit exceeded" past the limit,
  // else the transport's own text. Chunk extensions and trailers past
  // CHUNK_META_LIMIT are answered 400 here, and the connection closes; the
  // handler's own answer is then dropped. A second call returns the same body. The
  // view stays valid until take_body() or the end of the exchange.
  asio::awaitable<Result<std::string_view>> read_body(
      std::size_t limit, std::chrono::seconds inactivity = BODY_READ_TIMEOUT);
  // Moves the body that read_body() returned out of the exchange; later calls
  // to either see an empty body.
  std::string take_body();

  // Sends one full response (content-length set here; HEAD gets no body). A body not read
  // yet is dropped first, or the answer says "Connection: close" (as does begin_stream).
  asio::awaitable<void> respond(Response res);

  // Sends a response head: chunked when `content_length` is nullopt, else a
  // raw body of exactly that many bytes. A `first` piece already in hand goes
  // out in the same write as the head (one segment for the peer to wake on).
  asio::awaitable<Result<void>> begin_stream(ResponseHead head,
                                             std::optional<std::uint64_t> content_length,
                                             std::string_view first = {});
  // Writes one piece at once; an error means the peer is gone.
  asio::awaitable<Result<void>> write_chunk(std::string_view data);
  // Ends the body normally (the last chunk). A content-length body that got
  // fewer bytes than announced is aborted instead.
  asio::awaitable<Result<void>> end_stream();
  // Ends the body abnormally: the connection closes without the last chunk.
  void abort_stream();

  // Watches the tool's side of the connection while the handler waits on
  // something else (the upstream's head, its next piece): `on_close` runs
  // once, on the connection's executor, when the tool closes or resets the
  // connection; the exchange is broken from then on. Bytes the tool sends
  // early (its next request) end the watch without a call. One watch at a
  // time; stop it before reading from the tool again.
  void watch_peer(std::function<void()> on_close);
  void stop_watching();

  bool responded() const { return responded_; }
  bool broken() const { return broken_; }
  // Whether the whole request, body included, has been read.
  bool request_consumed() const;
  // Whether the connection may serve another request after this one.
  bool reusable() const;
  asio::any_io_executor executor() { return stream_.get_executor(); }

 private:
  bool keep_alive() const;
  std::string_view origin_target() const;
  StepDeadline& body_step();
  asio::awaitable<Result<std::string_view>> read_sized_body(std::size_t length,
                                                            std::chrono::seconds inactivity);
  asio::awaitable<Result<std::string_view>> refuse_chunk_meta();
  asio::awaitable<void> drop_unread_body();

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  std::unique_ptr<http::request_parser<http::empty_body>> head_parser_;
  // Before the body parser, which holds on to it.
  ChunkMetaCount chunk_meta_;
  std::unique_ptr<http::request_parser<http::string_body>> body_parser_;
  const std::atomic<bool>& draining_;
  std::atomic<bool>* waiting_;
  std::chrono::milliseconds discard_time_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::optional<std::string> body_;
  // The limit on each read of the body, made with the first read.
  std::optional<StepDeadline> body_deadline_;
  struct PeerWatch;
  std::shared_ptr<PeerWatch> watch_;
  bool continue_sent_ = false;
  // The body of declared length was read past the parser, straight from the socket.
  bool body_taken_ = false;
  bool responded_ = false;
  bool broken_ = false;
  // Why the body cannot be read (past its limit, bad framing): answer, then close.
  std::optional<std::string> refused_;
  // The answer leaves the body unread and closes the connection after it.
  bool close_ = false;
  bool announced_keep_alive_ = false;
  // Streaming state.
  std::unique_ptr<http::response<http::buffer_body>> stream_res_;
  std::unique_ptr<http::response_serializer<http::buffer_body>> stream_sr_;
  std::optional<std::uint64_t> stream_length_;
  std::uint64_t stream_written_ = 0;
  bool head_only_ = false;
};

using Handler = std::function<asio::awaitable<void>(Exchange&)>;

class Router;
class IoContextPool;

// Limits of a Server's connections; tests shorten them.
struct ServerOptions {
  std::chrono::milliseconds head_timeout = HEAD_TIMEOUT;
  std::chrono::milliseconds idle_timeout = IDLE_TIMEOUT;
  // Open connections past which a new one closes the one that has waited longest for its
  // client's bytes, of a head or a body (or, with none waiting, is itself closed at once); 0
  // takes it from the descriptor limit, less DESCRIPTOR_RESERVE.
  std::size_t max_connections = 0;
  // The bound on dropping a body that an answer leaves unread.
  std::chrono::milliseconds discard_time = DISCARD_TIME;
};

// Accepts connections and serves them with a router until drained.
class Server : public std::enable_shared_from_this<Server> {
 public:
  // Every connection gets a strand of `ioc`, which any number of threads may run.
  Server(asio::io_context& ioc, tcp::acceptor acceptor, std::shared_ptr<const Router> router,
         ServerOptions options = {});
  // Connections are handed to the pool's contexts in turn and run on that
  // context's executor; the acceptor belongs to context 0.
  Server(IoContextPool& contexts, tcp::acceptor acceptor, std::shared_ptr<const Router> router,
         ServerOptions options = {});

  // Starts the accept loop; it ends once drain() closes the acceptor.
  void start();
  // Stops accepting at once and asks every connection to finish its exchange
  // and close; idle connections close now. Thread-safe, idempotent.
  void drain();
  // Completes once drain() was called and every connection has ended.
  asio::awaitable<void> wait_drained();

  std::uint16_t port() const { return port_; }
  std::size_t live_connections() const { return live_.load(); }

 private:
  struct Connection;
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> wait_drained_on_strand();
  asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<Connection> conn);
  void connection_ended(const std::shared_ptr<Connection>& conn);
  // Closes the connection that has waited longest for its client's bytes; false with none.
  bool close_longest_waiting();
  // Logs an accept error, at most once a minute.
  void log_accept_error(const beast::error_code& ec);

  asio::io_context& ioc_;
  IoContextPool* contexts_ = nullptr;
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  std::shared_ptr<const Router> router_;
  ServerOptions options_;
  std::uint16_t port_ = 0;
  std::atomic<bool> draining_{false};
  std::atomic<std::size_t> live_{0};
  asio::steady_timer drained_timer_;
  std::mutex conns_mutex_;
  std::list<std::shared_ptr<Connection>> conns_;  // in the order they were accepted
  // Touched only on strand_.
  std::optional<std::chrono::steady_clock::time_point> accept_error_logged_;
};

// Binds 127.0.0.1:`port` (0 = any free port) and listens.
Result<tcp::acceptor> bind_loopback(asio::io_context& ioc, std::uint16_t port);
// The same as a plain socket tied to no io_context, so it can be bound before
// the process forks into the background and carried across the forks.
Result<int> listen_loopback(std::uint16_t port);
// An acceptor on `ioc` that takes over a socket from listen_loopback (closed
// on failure).
Result<tcp::acceptor> adopt_listener(asio::io_context& ioc, int fd);

struct ControlState;

// Serves the daemon's router on the already bound `acceptor` (of context 0)
// until the first SIGTERM or SIGINT (stop_signals.hpp), drains, then removes
// this process's pid file. Runs on context 0. Tells a detached daemon's
// launcher "started" once nothing can fail any more. `config` gives the port
// shown in the listening line.
asio::awaitable<Result<void>> serve(IoContextPool& contexts, tcp::acceptor acceptor,
                                    vosh_core::ProxyConfig config, ControlState state);

}  // namespace vosh_daemon
