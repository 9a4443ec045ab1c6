#include "server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>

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
// How long the request bytes left behind an answer that closes the connection are read and
// dropped before the close, which with unread bytes would reset the connection and could
// destroy the answer.
constexpr std::chrono::seconds LINGER_TIME{2};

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

// Marks the connection as waiting for its client's bytes while it lives: at the connection cap
// it may then be closed to make room.
class WaitMark {
 public:
  explicit WaitMark(std::atomic<bool>* waiting) : waiting_(waiting) {
    if (waiting_) waiting_->store(true);
  }
  WaitMark(const WaitMark&) = delete;
  WaitMark& operator=(const WaitMark&) = delete;
  ~WaitMark() {
    if (waiting_) waiting_->store(false);
  }

 private:
  std::atomic<bool>* waiting_;
};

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

namespace {

// At most one Host, and the Transfer-Encoding codings, all its fields read as one list, end in
// the one "chunked" that the parser reads the body by.
beast::error_code framing_fault(const RequestHead& head, bool chunked) {
  std::size_t hosts = 0;
  std::size_t chunked_codings = 0;
  bool coded = false;
  std::string_view last;
  for (const auto& field : head) {
    if (field.name() == http::field::host) {
      if (++hosts > 1) return http::error::bad_value;
    } else if (field.name() == http::field::transfer_encoding) {
      coded = true;
      for (std::string_view rest = field.value(); !rest.empty();) {
        const std::size_t comma = rest.find(',');
        std::string_view coding = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
          coding.remove_prefix(1);
        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
          coding.remove_suffix(1);
        if (coding.empty()) continue;
        last = coding;
        chunked_codings += iequals(coding, "chunked");
      }
    }
  }
  if (coded && !(chunked && chunked_codings == 1 && iequals(last, "chunked")))
    return http::error::bad_transfer_encoding;
  return {};
}

std::size_t field_bytes(const RequestHead& head) {
  std::size_t n = 0;
  for (const auto& field : head) n += field.name_string().size() + field.value().size() + 4;
  return n;
}

}  // namespace

std::size_t HeadReader::put(std::string_view input, beast::error_code& ec) {
  // Every byte is scanned before the parser sees it, which would join a folded line to the one
  // above; the scan ends with the head.
  for (std::size_t i = scanned_; i < input.size() && line_state_ != 4; ++i) {
    const char c = input[i];
    switch (line_state_) {
      case 0:
        line_state_ = c == '\r' ? 1 : 0;
        break;
      case 1:
        line_state_ = c == '\n' ? 2 : c == '\r' ? 1 : 0;
        break;
      case 2:
        if (c == ' ' || c == '\t') {
          ec = http::error::bad_value;
          return 0;
        }
        line_state_ = c == '\r' ? 3 : 0;
        break;
      default:
        line_state_ = 4;  // the head ends at a line that starts with CR, well-formed or not
        break;
    }
  }
  const std::size_t used = parser_->put(asio::buffer(input.data(), input.size()), ec);
  scanned_ = input.size() - used;
  if (!ec && parser_->is_header_done())
    ec = framing_fault(parser_->get().base(), parser_->chunked());
  return used;
}

void ChunkMetaCount::watch(http::request_parser<http::string_body>& parser) {
  if (!parser.chunked()) return;
  watching_ = true;
  head_fields_ = field_bytes(parser.get().base());
  parser.on_chunk_header(*this);
}

void ChunkMetaCount::operator()(std::uint64_t, std::string_view extensions, beast::error_code& ec) {
  extensions_ += extensions.size();
  if (extensions_ > CHUNK_META_LIMIT) ec = http::error::bad_chunk_extension;
}

bool ChunkMetaCount::exceeded(const http::request_parser<http::string_body>& parser) const {
  if (!watching_) return false;
  if (extensions_ > CHUNK_META_LIMIT) return true;
  // The parser adds the trailer fields to the head's.
  return parser.is_done() &&
         extensions_ + (field_bytes(parser.get().base()) - head_fields_) > CHUNK_META_LIMIT;
}

Exchange::Exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                   std::unique_ptr<http::request_parser<http::empty_body>> parser,
                   const std::atomic<bool>& draining, std::atomic<bool>* waiting,
                   std::chrono::milliseconds discard_time)
    : stream_(stream),
      buffer_(buffer),
      head_parser_(std::move(parser)),
      draining_(draining),
      waiting_(waiting),
      discard_time_(discard_time) {}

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
  return requested && !draining_.load() && !refused_ && !close_;
}

bool Exchange::request_consumed() const {
  return body_taken_ || (body_parser_ ? body_parser_->is_done() : head_parser_->is_done());
}

bool Exchange::reusable() const {
  // By what the answer said: a drain that began after it still lets the client's next
  // request in.
  return !broken_ && responded_ && announced_keep_alive_ && request_consumed();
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
    chunk_meta_.watch(*body_parser_);
  }
  body_parser_->body_limit(limit);
  // A flat_buffer reads no more than its free space (at least 512 bytes): with room for
  // large pieces a big body takes a few reads, not thousands.
  if (!body_parser_->is_done() && buffer_.capacity() < BODY_READ_ROOM)
    buffer_.reserve(BODY_READ_ROOM);
  WaitMark mark(waiting_);
  while (!body_parser_->is_done()) {
    body_step().start(inactivity);
    beast::error_code ec;
    co_await http::async_read_some(stream_, buffer_, *body_parser_,
                                   asio::redirect_error(asio::use_awaitable, ec));
    body_step().finish(ec);
    // A chunk line or trailer section too long for the read buffer is past the bound too.
    if (chunk_meta_.exceeded(*body_parser_) || ec == http::error::buffer_overflow)
      co_return co_await refuse_chunk_meta();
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

asio::awaitable<Result<std::string_view>> Exchange::refuse_chunk_meta() {
  refused_ = fmt::format("chunk extensions and trailers over {} bytes", CHUNK_META_LIMIT);
  // Framing at fault, like a bad head: the server's own answer, and the connection closes.
  co_await respond(make_response(http::status::bad_request, "", "text/plain"));
  co_return vosh_core::fail(vosh_core::VoshError::other(*refused_));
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
  WaitMark mark(waiting_);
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

asio::awaitable<void> Exchange::drop_unread_body() {
  if (broken_ || !keep_alive() || request_consumed()) co_return;
  // A client waiting for "100 Continue" has not sent its body, and a refusal does not invite
  // it; a body past the limit is not worth reading. Left unread, the connection closes.
  const auto declared = head_parser_->content_length();
  if (body_parser_ ||
      (!continue_sent_ && iequals(request()[http::field::expect], "100-continue")) ||
      (declared && *declared > DISCARD_LIMIT)) {
    close_ = true;
    co_return;
  }
  stop_watching();
  WaitMark mark(waiting_);
  // The bound cancels the read rather than closing the socket, which the answer still needs.
  struct Bound {
    bool done = false;
    bool expired = false;
  };
  auto bound = std::make_shared<Bound>();
  asio::steady_timer timer(stream_.get_executor());
  timer.expires_after(discard_time_);
  timer.async_wait([bound, &socket = stream_.socket()](const beast::error_code& ec) {
    if (ec || bound->done) return;
    bound->expired = true;
    beast::error_code ignored;
    socket.cancel(ignored);
  });
  beast::error_code ec;
  if (declared && !head_parser_->chunked()) {
    // Counted off, not kept: bytes past the body are the next request.
    std::uint64_t left = *declared;
    const std::size_t have =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), left));
    buffer_.consume(have);
    left -= have;
    while (left > 0 && !ec && !bound->expired) {
      const std::size_t room =
          std::min<std::uint64_t>(left, beast::read_size(buffer_, BODY_READ_ROOM));
      left -= co_await stream_.async_read_some(buffer_.prepare(room),
                                               asio::redirect_error(asio::use_awaitable, ec));
    }
    body_taken_ = left == 0;
  } else {
    body_parser_ =
        std::make_unique<http::request_parser<http::string_body>>(std::move(*head_parser_));
    chunk_meta_.watch(*body_parser_);
    body_parser_->body_limit(DISCARD_LIMIT);
    while (!body_parser_->is_done() && !ec && !bound->expired) {
      co_await http::async_read_some(stream_, buffer_, *body_parser_,
                                     asio::redirect_error(asio::use_awaitable, ec));
      // The parser appends to the body: emptied after each read, it holds no more than one.
      body_parser_->get().body().clear();
      if (chunk_meta_.exceeded(*body_parser_)) break;
    }
    if (chunk_meta_.exceeded(*body_parser_)) close_ = true;
  }
  bound->done = true;
  timer.cancel();
  if (!request_consumed()) close_ = true;
}

asio::awaitable<void> Exchange::respond(Response res) {
  if (responded_) co_return;
  responded_ = true;
  if (!request_consumed()) co_await drop_unread_body();
  if (broken_) co_return;
  res.version(request().version());
  res.keep_alive(keep_alive());
  res.prepare_payload();
  announced_keep_alive_ = res.keep_alive();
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
  if (!request_consumed()) co_await drop_unread_body();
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
  announced_keep_alive_ = stream_res_->keep_alive();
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
  beast::tcp_stream* stream = nullptr;  // set while the session runs; used on `executor`
  // Waiting for a request head, from the moment it is accepted; set on `executor`.
  std::atomic<bool> idle{true};
  // Waiting for the client's bytes: of a head, of a body, or of one being dropped.
  std::atomic<bool> waiting{true};
  // When the connection began to wait for its current request's head.
  std::atomic<std::chrono::steady_clock::rep> waiting_since{
      std::chrono::steady_clock::now().time_since_epoch().count()};
  std::atomic<bool> closing{false};                      // picked to make room for a new connection
  std::list<std::shared_ptr<Connection>>::iterator pos;  // in conns_, under its mutex
};

namespace {

// Connections the descriptor limit leaves room for, with DESCRIPTOR_RESERVE kept back.
std::size_t connection_room() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<std::size_t>::max();
  const auto n = static_cast<std::size_t>(limit.rlim_cur);
  return n > 2 * DESCRIPTOR_RESERVE ? n - DESCRIPTOR_RESERVE : n / 2;
}

// Accept errors that a lack of descriptors or memory causes.
bool out_of_resources(const beast::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  const int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// Reads one request head through `head`, all of it within `limit`.
asio::awaitable<beast::error_code> read_head(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                             HeadReader& head, StepDeadline& deadline,
                                             std::chrono::milliseconds limit) {
  beast::error_code ec;
  deadline.start(limit);
  for (;;) {
    if (buffer.size() > 0) {
      const auto data = buffer.data();
      const std::size_t used =
          head.put(std::string_view(static_cast<const char*>(data.data()), data.size()), ec);
      buffer.consume(used);
      if (!ec && head.done()) break;
      if (ec && ec != http::error::need_more) break;
    }
    const std::size_t room = beast::read_size(buffer, 64 * 1024);
    if (room == 0) {
      ec = http::error::buffer_overflow;
      break;
    }
    const std::size_t n = co_await stream.async_read_some(
        buffer.prepare(room), asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    if (ec == asio::error::eof) {
      ec = head.got_some() ? http::error::partial_message : http::error::end_of_stream;
      break;
    }
    if (ec) break;
  }
  deadline.finish(ec);
  co_return ec;
}

}  // namespace

Server::Server(asio::io_context& ioc, tcp::acceptor acceptor, std::shared_ptr<const Router> router,
               ServerOptions options)
    : ioc_(ioc),
      strand_(asio::make_strand(ioc)),
      acceptor_(std::move(acceptor)),
      router_(std::move(router)),
      options_(options),
      drained_timer_(strand_) {
  beast::error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  if (!ec) port_ = ep.port();
  if (options_.max_connections == 0) options_.max_connections = connection_room();
}

Server::Server(IoContextPool& contexts, tcp::acceptor acceptor,
               std::shared_ptr<const Router> router, ServerOptions options)
    : Server(contexts.at(0), std::move(acceptor), std::move(router), options) {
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
      // Out of descriptors, a waiting connection gives one back at once: a short pause lets its
      // close land before the next try.
      const bool made_room = out_of_resources(ec) && close_longest_waiting();
      log_accept_error(ec);
      asio::steady_timer pause(
          strand_, made_room ? std::chrono::milliseconds(50) : std::chrono::milliseconds(1000));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (draining_.load()) break;
    // Near the descriptor limit a connection waiting for its client makes room; with none
    // waiting, the new one is turned away, so that those at work keep their descriptors.
    if (live_.load() >= options_.max_connections && !close_longest_waiting()) {
      socket.close(ec);
      continue;
    }
    auto conn = std::make_shared<Connection>();
    conn->executor = socket.get_executor();
    {
      std::lock_guard lock(conns_mutex_);
      conn->pos = conns_.insert(conns_.end(), conn);
    }
    live_.fetch_add(1);
    asio::co_spawn(conn->executor, session(std::move(socket), conn),
                   [self, conn](std::exception_ptr) { self->connection_ended(conn); });
  }
}

bool Server::close_longest_waiting() {
  std::shared_ptr<Connection> pick;
  {
    std::lock_guard lock(conns_mutex_);
    auto since = std::numeric_limits<std::chrono::steady_clock::rep>::max();
    for (const auto& c : conns_) {
      if (!c->waiting.load() || c->closing.load()) continue;
      if (const auto s = c->waiting_since.load(); s < since) {
        since = s;
        pick = c;
      }
    }
    if (!pick) return false;
    pick->closing = true;
  }
  asio::post(pick->executor, [pick] {
    if (pick->waiting.load() && pick->stream) {
      // Closed rather than cancelled: bytes that came in meanwhile end with it too.
      pick->stream->close();
    } else {
      pick->closing = false;  // busy again: it keeps its place
    }
  });
  return true;
}

void Server::log_accept_error(const beast::error_code& ec) {
  // Once a second for as long as the descriptors run short would push the rest out of the ring.
  const auto now = std::chrono::steady_clock::now();
  if (accept_error_logged_ && now - *accept_error_logged_ < std::chrono::minutes(1)) return;
  accept_error_logged_ = now;
  vosh_core::log::error(TARGET, "accept error: " + ec.message());
}

void Server::connection_ended(const std::shared_ptr<Connection>& conn) {
  conn->stream = nullptr;
  {
    std::lock_guard lock(conns_mutex_);
    conns_.erase(conn->pos);
  }
  if (live_.fetch_sub(1) == 1) {
    asio::post(strand_, [self = shared_from_this()] { self->drained_timer_.cancel(); });
  }
}

asio::awaitable<void> Server::session(tcp::socket socket, std::shared_ptr<Connection> conn) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  beast::tcp_stream stream(std::move(socket));
  conn->stream = &stream;
  beast::flat_buffer buffer(READ_BUFFER_LIMIT);
  StepDeadline head_step(stream);
  auto router = router_;
  bool reuse = true;
  bool unread_input = false;
  for (bool first = true; reuse; first = false) {
    HeadReader head;
    if (draining_.load()) {
      // The answer before the drain said keep-alive: a request the client has already sent
      // behind it is still answered (announcing the close), nothing later.
      if (first || (buffer.size() == 0 && stream.socket().available(ec) == 0)) break;
      conn->waiting = true;
    } else if (!first) {
      conn->waiting_since = std::chrono::steady_clock::now().time_since_epoch().count();
      conn->waiting = true;
      conn->idle = true;
    }
    ec = co_await read_head(stream, buffer, head, head_step,
                            first ? options_.head_timeout : options_.idle_timeout);
    conn->idle = false;
    conn->waiting = false;
    if (ec) {
      std::optional<http::status> answer;
      if (ec == http::error::header_limit) {
        answer = http::status::request_header_fields_too_large;
      } else if (ec != http::error::end_of_stream && ec != http::error::partial_message &&
                 ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
        answer = http::status::bad_request;  // a malformed or ambiguous request head
      }
      if (answer) {
        Response res = make_response(*answer, "", "text/plain");
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        // The rest of the request is still coming.
        unread_input = !ec;
      }
      break;
    }
    Exchange ex(stream, buffer, head.release(), draining_, &conn->waiting, options_.discard_time);
    try {
      co_await router->dispatch(ex);
    } catch (const std::exception& e) {
      vosh_core::log::error(TARGET, "request handler failed", {{"error", e.what()}});
    }
    if (!ex.responded()) {
      co_await ex.respond(make_response(http::status::internal_server_error, "", "text/plain"));
    }
    reuse = ex.reusable();
    if (!reuse && !ex.broken()) unread_input = !ex.request_consumed();
  }
  conn->idle = false;  // also when the drain came before the first head
  conn->waiting = false;
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (unread_input) {
    // Closing with unread request bytes would reset the connection and could
    // destroy the answer just sent: read and drop them briefly first.
    conn->waiting = true;
    std::array<char, 16 * 1024> sink;
    std::size_t dropped = 0;
    const auto until = std::chrono::steady_clock::now() + LINGER_TIME;
    while (dropped < DISCARD_LIMIT) {
      stream.expires_at(until);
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
    conns.assign(conns_.begin(), conns_.end());
  }
  for (auto& c : conns) {
    asio::post(c->executor, [c] {
      beast::error_code ignored;
      if (c->idle && c->stream) c->stream->socket().cancel(ignored);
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
