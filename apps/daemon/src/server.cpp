#include "server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>

#include <fmt/format.h>

#include "daemonize.hpp"
#include "http_client.hpp"
#include "io_context_pool.hpp"
#include "router.hpp"
#include "state.hpp"
#include "stop_signals.hpp"
#include "vosh_core/log.hpp"

namespace vosh_daemon {

namespace {

constexpr std::string_view TARGET = "vosh_daemon";
// An unread body up to this size is read and dropped to keep the connection.
constexpr std::size_t DISCARD_LIMIT = 2 * 1024 * 1024;
constexpr std::chrono::seconds DISCARD_TIMEOUT{5};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Response make_response(http::status status, std::string body, std::string_view content_type) {
  Response res{status, 11};
  res.set(http::field::content_type, content_type);
  res.body() = std::move(body);
  return res;
}

std::unique_ptr<http::request_parser<http::empty_body>> make_request_parser() {
  auto parser = std::make_unique<http::request_parser<http::empty_body>>();
  parser->header_limit(HEADER_LIMIT);
  // An unread body is discarded separately, so no body limit applies yet.
  parser->body_limit(boost::none);
  return parser;
}

Exchange::Exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                   std::unique_ptr<http::request_parser<http::empty_body>> parser,
                   const std::atomic<bool>& draining)
    : stream_(stream), buffer_(buffer), head_parser_(std::move(parser)), draining_(draining) {}

Exchange::~Exchange() {
  stop_watching();
}

StepDeadline& Exchange::body_step() {
  if (!body_deadline_) body_deadline_.emplace(stream_);
  return *body_deadline_;
}

struct Exchange::PeerWatch {
  std::function<void()> on_close;
  bool pending = true;  // the peek is still outstanding
  bool active = true;
  bool gone = false;
  char byte = 0;
};

void Exchange::watch_peer(std::function<void()> on_close) {
  stop_watching();
  if (broken_) return;
  auto w = std::make_shared<PeerWatch>();
  w->on_close = std::move(on_close);
  watch_ = w;
  // A peek takes nothing from the socket: bytes the tool sends stay for the next request.
  stream_.socket().async_receive(asio::buffer(&w->byte, 1), tcp::socket::message_peek,
                                 [w](const beast::error_code& ec, std::size_t n) {
                                   w->pending = false;
                                   if (!w->active || ec == asio::error::operation_aborted) return;
                                   if (!ec && n > 0) return;
                                   w->gone = true;
                                   if (auto f = std::move(w->on_close)) f();
                                 });
}

void Exchange::stop_watching() {
  if (!watch_) return;
  auto w = std::move(watch_);
  w->active = false;
  w->on_close = nullptr;
  if (w->gone) broken_ = true;
  if (w->pending) {
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
  }
}

const RequestHead& Exchange::request() const {
  if (body_parser_) return body_parser_->get().base();
  return head_parser_->get().base();
}

std::optional<AbsoluteTarget> split_absolute_target(std::string_view target) {
  std::size_t scheme = 0;
  if (target.size() >= 7 && iequals(target.substr(0, 7), "http://")) {
    scheme = 7;
  } else if (target.size() >= 8 && iequals(target.substr(0, 8), "https://")) {
    scheme = 8;
  } else {
    return std::nullopt;
  }
  target.remove_prefix(scheme);
  std::size_t end = std::min(target.find_first_of("/?#"), target.size());
  return AbsoluteTarget{target.substr(0, end), target.substr(end)};
}

std::string_view Exchange::origin_target() const {
  auto absolute = split_absolute_target(target());
  return absolute ? absolute->origin_form : target();
}

std::string_view Exchange::path() const {
  std::string_view t = origin_target();
  std::string_view p = t.substr(0, t.find('?'));
  return p.empty() ? std::string_view("/") : p;
}

std::optional<std::string_view> Exchange::query() const {
  std::string_view t = origin_target();
  auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return t.substr(q + 1);
}

std::optional<std::string_view> Exchange::param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

bool Exchange::keep_alive() const {
  bool requested =
      body_parser_ ? body_parser_->get().keep_alive() : head_parser_->get().keep_alive();
  return requested && !draining_.load() && !refused_;
}

bool Exchange::request_consumed() const {
  return body_taken_ || (body_parser_ ? body_parser_->is_done() : head_parser_->is_done());
}

bool Exchange::reusable() const {
  return !broken_ && responded_ && keep_alive() && request_consumed();
}

asio::awaitable<Result<std::string_view>> Exchange::read_body(std::size_t limit,
                                                              std::chrono::seconds inactivity) {
  stop_watching();
  if (body_) co_return std::string_view(*body_);
  if (refused_) co_return vosh_core::fail(vosh_core::VoshError::other(*refused_));
  if (broken_) co_return vosh_core::fail(vosh_core::VoshError::other("connection closed"));
  if (!body_parser_) {
    if (head_parser_->is_done()) {
      body_ = std::string();
      co_return std::string_view(*body_);
    }
    auto expect = request()[http::field::expect];
    if (!continue_sent_ && iequals(expect, "100-continue")) {
      continue_sent_ = true;
      http::response<http::empty_body> cont{http::status::continue_, request().version()};
      beast::error_code ec;
      co_await http::async_write(stream_, cont, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        broken_ = true;
        co_return vosh_core::fail(vosh_core::VoshError::other(ec.message()));
      }
    }
    // The head was parsed without a limit, so a declared length is checked here.
    const auto declared = head_parser_->content_length();
    if (declared && *declared > limit) {
      refused_ = "length limit exceeded";
      co_return vosh_core::fail(vosh_core::VoshError::other(*refused_));
    }
    // A body of declared length goes from the socket straight into its string: through
    // the parser every byte would be copied once more.
    if (declared && !head_parser_->chunked()) {
      co_return co_await read_sized_body(static_cast<std::size_t>(*declared), inactivity);
    }
    body_parser_ =
        std::make_unique<http::request_parser<http::string_body>>(std::move(*head_parser_));
  }
  body_parser_->body_limit(limit);
  // A flat_buffer reads no more than its free space (at least 512 bytes): with room for
  // large pieces a big body takes a few reads, not thousands.
  if (!body_parser_->is_done() && buffer_.capacity() < BODY_READ_ROOM)
    buffer_.reserve(BODY_READ_ROOM);
  while (!body_parser_->is_done()) {
    body_step().start(inactivity);
    beast::error_code ec;
    co_await http::async_read_some(stream_, buffer_, *body_parser_,
                                   asio::redirect_error(asio::use_awaitable, ec));
    body_step().finish(ec);
    if (ec) {
      // A body past its limit or with bad framing leaves the socket fine: the refusal can
      // still be sent, then the connection closes. The peer going away, or a read that
      // failed or timed out, leaves nobody to answer.
      const bool framing =
          ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (ec == http::error::body_limit) {
        refused_ = "length limit exceeded";
      } else if (framing) {
        refused_ = ec.message();
      } else {
        broken_ = true;
        co_return vosh_core::fail(vosh_core::VoshError::other(ec.message()));
      }
      co_return vosh_core::fail(vosh_core::VoshError::other(*refused_));
    }
  }
  body_ = std::move(body_parser_->get().body());
  co_return std::string_view(*body_);
}

asio::awaitable<Result<std::string_view>> Exchange::read_sized_body(
    std::size_t length, std::chrono::seconds inactivity) {
  // What came in with the head is the body's start; bytes past its end are the next request.
  const std::size_t have = std::min(buffer_.size(), length);
  std::string body;
  // Sized by `length`, not by the count handed in: g++ 12's library may hand in more.
  body.resize_and_overwrite(length, [&](char* p, std::size_t) {
    if (have > 0) std::memcpy(p, buffer_.data().data(), have);
    return length;
  });
  buffer_.consume(have);
  for (std::size_t got = have; got < length;) {
    body_step().start(inactivity);
    beast::error_code ec;
    got += co_await stream_.async_read_some(asio::buffer(body.data() + got, length - got),
                                            asio::redirect_error(asio::use_awaitable, ec));
    body_step().finish(ec);
    if (ec) {
      // The peer went away, or the read failed or timed out: nobody is left to answer.
      broken_ = true;
      co_return vosh_core::fail(
          vosh_core::VoshError::other(ec == asio::error::eof ? "partial message" : ec.message()));
    }
  }
  body_taken_ = true;
  body_ = std::move(body);
  co_return std::string_view(*body_);
}

std::string Exchange::take_body() {
  if (!body_) return {};
  return std::exchange(*body_, std::string());
}

asio::awaitable<bool> Exchange::discard_body() {
  stop_watching();
  if (broken_ || refused_) co_return false;
  if (request_consumed()) co_return true;
  // A client waiting for "100 Continue" has not sent its body; nothing to skip.
  if (!continue_sent_ && iequals(request()[http::field::expect], "100-continue")) co_return false;
  auto r = co_await read_body(DISCARD_LIMIT, DISCARD_TIMEOUT);
  co_return r.has_value();
}

asio::awaitable<void> Exchange::respond(Response res) {
  if (responded_) co_return;
  responded_ = true;
  if (broken_) co_return;
  res.version(request().version());
  res.keep_alive(keep_alive());
  res.prepare_payload();
  beast::error_code ec;
  if (method() == http::verb::head) {
    http::response_serializer<http::string_body> sr(res);
    co_await http::async_write_header(stream_, sr, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await http::async_write(stream_, res, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) broken_ = true;
}

asio::awaitable<Result<void>> Exchange::begin_stream(ResponseHead head,
                                                     std::optional<std::uint64_t> content_length,
                                                     std::string_view first) {
  if (responded_) co_return vosh_core::fail(vosh_core::VoshError::other("already answered"));
  responded_ = true;
  if (broken_) co_return vosh_core::fail(vosh_core::VoshError::other("connection closed"));
  stream_res_ = std::make_unique<http::response<http::buffer_body>>();
  stream_res_->base() = std::move(head);
  stream_res_->version(request().version());
  stream_res_->keep_alive(keep_alive());
  head_only_ = method() == http::verb::head;
  stream_length_ = content_length;
  if (content_length) {
    stream_res_->content_length(*content_length);
  } else if (request().version() >= 11) {
    stream_res_->chunked(true);
  } else {
    // HTTP/1.0 has no chunks: the body ends when the connection closes.
    stream_res_->keep_alive(false);
    stream_res_->erase(http::field::content_length);
  }
  stream_res_->body().data = nullptr;
  stream_res_->body().more = true;
  stream_sr_ = std::make_unique<http::response_serializer<http::buffer_body>>(*stream_res_);
  const bool with_first =
      !first.empty() && !head_only_ && (!content_length || first.size() <= *content_length);
  beast::error_code ec;
  if (with_first) {
    stream_res_->body().data = const_cast<char*>(first.data());
    stream_res_->body().size = first.size();
    co_await http::async_write(stream_, *stream_sr_, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
  } else {
    co_await http::async_write_header(stream_, *stream_sr_,
                                      asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    broken_ = true;
    co_return vosh_core::fail(vosh_core::VoshError::other(ec.message()));
  }
  if (with_first) {
    stream_written_ = first.size();
  } else if (!first.empty()) {
    // A HEAD answer drops it; one longer than the length aborts the stream.
    co_return co_await write_chunk(first);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Exchange::write_chunk(std::string_view data) {
  if (!stream_sr_ || broken_)
    co_return vosh_core::fail(vosh_core::VoshError::other("connection closed"));
  if (data.empty() || head_only_) co_return Result<void>{};
  if (stream_length_ && stream_written_ + data.size() > *stream_length_) {
    abort_stream();
    co_return vosh_core::fail(vosh_core::VoshError::other("body longer than its content-length"));
  }
  stream_res_->body().data = const_cast<char*>(data.data());
  stream_res_->body().size = data.size();
  stream_res_->body().more = true;
  beast::error_code ec;
  co_await http::async_write(stream_, *stream_sr_, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == http::error::need_buffer) ec = {};
  if (ec) {
    broken_ = true;
    co_return vosh_core::fail(vosh_core::VoshError::other(ec.message()));
  }
  stream_written_ += data.size();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Exchange::end_stream() {
  if (!stream_sr_ || broken_)
    co_return vosh_core::fail(vosh_core::VoshError::other("connection closed"));
  if (head_only_) co_return Result<void>{};
  if (stream_length_ && stream_written_ != *stream_length_) {
    abort_stream();
    co_return vosh_core::fail(vosh_core::VoshError::other("body shorter than its content-length"));
  }
  // A body of known length is complete on the wire with its last byte: nothing is left to
  // write, and a write of nothing would still cost a turn of the event loop.
  if (stream_length_) co_return Result<void>{};
  stream_res_->body().data = nullptr;
  stream_res_->body().size = 0;
  stream_res_->body().more = false;
  beast::error_code ec;
  co_await http::async_write(stream_, *stream_sr_, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    broken_ = true;
    co_return vosh_core::fail(vosh_core::VoshError::other(ec.message()));
  }
  if (!stream_length_ && !stream_res_->chunked()) {
    // An HTTP/1.0 body without length ends with the connection.
    broken_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
  co_return Result<void>{};
}

void Exchange::abort_stream() {
  responded_ = true;
  broken_ = true;
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
}

// --- Server ---

struct Server::Connection {
  asio::any_io_executor executor;
  beast::tcp_stream* stream = nullptr;  // set while the session runs
  bool idle = false;                    // touched only on `executor`
};

Server::Server(asio::io_context& ioc, tcp::acceptor acceptor, std::shared_ptr<const Router> router)
    : ioc_(ioc),
      strand_(asio::make_strand(ioc)),
      acceptor_(std::move(acceptor)),
      router_(std::move(router)),
      drained_timer_(strand_) {
  beast::error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  if (!ec) port_ = ep.port();
}

Server::Server(IoContextPool& contexts, tcp::acceptor acceptor,
               std::shared_ptr<const Router> router)
    : Server(contexts.at(0), std::move(acceptor), std::move(router)) {
  contexts_ = &contexts;
}

asio::awaitable<void> Server::accept_loop() {
  auto self = shared_from_this();
  while (!draining_.load()) {
    // A context run by one thread needs no strand: its handlers never run concurrently.
    asio::any_io_executor conn_executor =
        contexts_ ? asio::any_io_executor(contexts_->next().get_executor())
                  : asio::any_io_executor(asio::make_strand(ioc_));
    beast::error_code ec;
    tcp::socket socket = co_await acceptor_.async_accept(
        conn_executor, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (draining_.load() || ec == asio::error::operation_aborted || !acceptor_.is_open()) break;
      if (ec == asio::error::connection_aborted || ec == asio::error::connection_refused ||
          ec == asio::error::connection_reset) {
        continue;
      }
      vosh_core::log::error(TARGET, "accept error: " + ec.message());
      asio::steady_timer pause(strand_, std::chrono::seconds(1));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (draining_.load()) break;
    auto conn = std::make_shared<Connection>();
    conn->executor = socket.get_executor();
    {
      std::lock_guard lock(conns_mutex_);
      std::erase_if(conns_, [](const auto& w) { return w.expired(); });
      conns_.push_back(conn);
    }
    live_.fetch_add(1);
    asio::co_spawn(conn->executor, session(std::move(socket), conn),
                   [self, conn](std::exception_ptr) { self->connection_ended(conn); });
  }
}

void Server::connection_ended(const std::shared_ptr<Connection>& conn) {
  conn->stream = nullptr;
  if (live_.fetch_sub(1) == 1) {
    asio::post(strand_, [self = shared_from_this()] { self->drained_timer_.cancel(); });
  }
}

asio::awaitable<void> Server::session(tcp::socket socket, std::shared_ptr<Connection> conn) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  beast::tcp_stream stream(std::move(socket));
  conn->stream = &stream;
  beast::flat_buffer buffer;
  auto router = router_;
  bool reuse = true;
  bool unread_input = false;
  while (reuse && !draining_.load()) {
    auto parser = make_request_parser();
    conn->idle = true;
    co_await http::async_read_header(stream, buffer, *parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    conn->idle = false;
    if (ec) {
      if (ec == http::error::header_limit) {
        Response res =
            make_response(http::status::request_header_fields_too_large, "", "text/plain");
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      } else if (ec != http::error::end_of_stream && ec != http::error::partial_message &&
                 ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
        // A malformed request head.
        Response res = make_response(http::status::bad_request, "", "text/plain");
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      }
      break;
    }
    Exchange ex(stream, buffer, std::move(parser), draining_);
    try {
      co_await router->dispatch(ex);
    } catch (const std::exception& e) {
      vosh_core::log::error(TARGET, "request handler failed", {{"error", e.what()}});
    }
    if (!ex.responded()) {
      co_await ex.respond(make_response(http::status::internal_server_error, "", "text/plain"));
    }
    reuse = ex.reusable() || (co_await ex.discard_body() && ex.reusable());
    if (!reuse && !ex.broken()) unread_input = !ex.request_consumed();
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (unread_input) {
    // Closing with unread request bytes would reset the connection and could
    // destroy the answer just sent: read and drop them briefly first.
    std::array<char, 16 * 1024> sink;
    std::size_t dropped = 0;
    while (dropped < DISCARD_LIMIT) {
      stream.expires_after(std::chrono::seconds(2));
      std::size_t n = co_await stream.async_read_some(
          asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      dropped += n;
    }
  }
  stream.socket().close(ignored);
}

void Server::drain() {
  if (draining_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] {
    beast::error_code ignored;
    self->acceptor_.close(ignored);
  });
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(conns_mutex_);
    for (auto& w : conns_) {
      if (auto c = w.lock()) conns.push_back(std::move(c));
    }
  }
  for (auto& c : conns) {
    asio::post(c->executor, [c] {
      if (c->idle && c->stream) c->stream->socket().cancel();
    });
  }
}

void Server::start() {
  asio::co_spawn(strand_, accept_loop(), asio::detached);
}

asio::awaitable<void> Server::wait_drained() {
  // The check and the wait must run on strand_, where connection_ended
  // cancels the timer, so that no wake-up is lost in between.
  co_await asio::co_spawn(strand_, wait_drained_on_strand(), asio::use_awaitable);
}

asio::awaitable<void> Server::wait_drained_on_strand() {
  auto self = shared_from_this();
  while (live_.load() > 0) {
    drained_timer_.expires_at(std::chrono::steady_clock::time_point::max());
    beast::error_code ec;
    co_await drained_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

Result<int> listen_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return vosh_core::fail(vosh_core::VoshError::last_os_error());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    auto e = vosh_core::VoshError::last_os_error();
    ::close(fd);
    return vosh_core::fail(std::move(e));
  }
  return fd;
}

Result<tcp::acceptor> adopt_listener(asio::io_context& ioc, int fd) {
  tcp::acceptor acceptor(ioc);
  beast::error_code ec;
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return vosh_core::fail(
        vosh_core::VoshError::io(std::error_code(ec.value(), std::system_category())));
  }
  return acceptor;
}

Result<tcp::acceptor> bind_loopback(asio::io_context& ioc, std::uint16_t port) {
  auto fd = listen_loopback(port);
  if (!fd) return vosh_core::fail(fd.error());
  return adopt_listener(ioc, *fd);
}

}  // namespace vosh_daemon

// --- serve ---

namespace vosh_daemon {

asio::awaitable<Result<void>> serve(IoContextPool& contexts, tcp::acceptor acceptor,
                                    vosh_core::ProxyConfig config, ControlState state) {
  asio::io_context& ioc = contexts.at(0);
  // The forwarding client keeps its defaults: connect 30 s, read 120 s. It
  // opens and pools upstream connections on the context of each request.
  auto client = HttpClient::create(ioc.get_executor());
  if (!client) co_return vosh_core::fail(client.error());
  AppState app{std::move(*client), std::move(state)};
  auto router = std::make_shared<const Router>(build_router(std::move(app)));
  auto server = std::make_shared<Server>(contexts, std::move(acceptor), router);
  vosh_core::log::info(
      TARGET, fmt::format("vosh-daemon listening on http://127.0.0.1:{}", config.listen_port));
  server->start();
  // Nothing can fail from here on: a detached daemon's launcher may return.
  report_started();
  const int signo = co_await first_stop_signal(ioc);
  vosh_core::log::info(TARGET, signo == SIGTERM ? "SIGTERM received, shutting down"
                                                : "SIGINT received, shutting down");
  server->drain();
  co_await server->wait_drained();
  remove_own_pid_file();
  co_return Result<void>{};
}

}  // namespace vosh_daemon
