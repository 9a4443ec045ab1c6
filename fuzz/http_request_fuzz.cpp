// libFuzzer target for request heads and bodies as the server reads them:
// the connection's head reader, the route's body limit (chunked bodies
// included), the bound on chunk extensions and trailers, and the data-plane
// guard. However the bytes arrive in pieces, the request reads the same; a
// body never passes its limit; a head that is read has no folded line, one
// Host at most, and a Transfer-Encoding only when its body is read as
// chunked; a request the guard lets through names a loopback Host and has no
// Origin.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "router.hpp"
#include "server.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

struct Outcome {
  bool head = false;
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> fields;
  bool allowed = false;
  bool chunked = false;
  bool body_done = false;
  std::string body;
  beast::error_code error;

  bool operator==(const Outcome&) const = default;
};

// Feeds `put` from `input` in pieces of `piece` bytes, keeping what it did
// not take yet; stops once `done` holds or on an error.
template <class Put, class Done>
beast::error_code feed(Put put, std::string_view input, std::size_t& at, std::string& pending,
                       std::size_t piece, Done done) {
  while (!done()) {
    beast::error_code ec;
    const std::size_t used = pending.empty() ? 0 : put(pending, ec);
    pending.erase(0, used);
    if (ec && ec != http::error::need_more) return ec;
    if (done()) break;
    if (used == 0 || ec == http::error::need_more) {
      if (at >= input.size()) return http::error::need_more;
      const std::size_t n = std::min(piece, input.size() - at);
      pending.append(input.substr(at, n));
      at += n;
    }
  }
  return {};
}

Outcome read_request(std::string_view input, std::size_t piece, std::size_t limit) {
  Outcome out;
  std::size_t at = 0;
  std::string pending;
  vosh_daemon::HeadReader reader;
  out.error = feed([&](std::string_view in, beast::error_code& ec) { return reader.put(in, ec); },
                   input, at, pending, piece, [&] { return reader.done(); });
  if (out.error) return out;
  auto head = reader.release();
  out.head = true;
  const auto& req = head->get();
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  for (const auto& f : req) out.fields.emplace_back(f.name_string(), f.value());
  out.allowed = !vosh_daemon::dataplane_allowed(req.base());
  out.chunked = head->chunked();
  if (head->is_done()) {
    out.body_done = true;
    return out;
  }
  vosh_daemon::ChunkMetaCount meta;
  http::request_parser<http::string_body> body(std::move(*head));
  meta.watch(body);
  body.body_limit(limit);
  if (auto declared = body.content_length(); declared && *declared > limit) {
    out.error = http::error::body_limit;
    return out;
  }
  out.error =
      feed([&](std::string_view in,
               beast::error_code& ec) { return body.put(asio::buffer(in.data(), in.size()), ec); },
           input, at, pending, piece, [&] { return body.is_done(); });
  if (body.get().body().size() > limit) std::abort();
  // Past the bound the server answers 400 whatever the parser said.
  if (meta.exceeded(body)) out.error = http::error::bad_chunk_extension;
  out.body_done = body.is_done();
  out.body = body.get().body();
  return out;
}

// Where the pieces end decides whether Beast first meets a bad chunk line
// or a chunk past the limit, and whether a fault of the head is met by
// Beast or by the head reader's scan; either way the request is refused and
// the connection ends.
bool same_refusal(Outcome a, Outcome b) {
  if (!a.head && !b.head && a.error && b.error) return true;
  const auto framing = [](const beast::error_code& ec) {
    return ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension;
  };
  const auto limit = [](const beast::error_code& ec) { return ec == http::error::body_limit; };
  if (!((framing(a.error) && limit(b.error)) || (limit(a.error) && framing(b.error)))) return false;
  a.error = b.error;
  return a == b;
}

bool loopback_host(std::string_view host) {
  while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
  return host.starts_with("127.0.0.1") || host.starts_with("localhost") ||
         host.starts_with("[::1]");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (std::size_t limit : {vosh_daemon::DATAPLANE_BODY_LIMIT, std::size_t{64}}) {
    const Outcome whole = read_request(input, input.size() + 1, limit);
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{100}}) {
      if (size > 2000 && piece == 1) continue;
      const Outcome part = read_request(input, piece, limit);
      // A request cut short may end as "need more" or as the fault Beast
      // saw in its complete lines; either way the connection ends.
      if (part.error == http::error::need_more || whole.error == http::error::need_more) continue;
      if (!(part == whole) && !same_refusal(part, whole)) std::abort();
    }
    if (whole.head) {
      const std::string_view head_bytes = input.substr(0, input.find("\r\n\r\n"));
      if (head_bytes.find("\r\n ") != std::string_view::npos ||
          head_bytes.find("\r\n\t") != std::string_view::npos)
        std::abort();
      std::size_t hosts = 0;
      bool coded = false;
      for (const auto& [name, value] : whole.fields) {
        hosts += beast::iequals(name, "host");
        coded = coded || beast::iequals(name, "transfer-encoding");
      }
      if (hosts > 1 || (coded && !whole.chunked)) std::abort();
    }
    if (whole.allowed) {
      bool host_ok = false;
      for (const auto& [name, value] : whole.fields) {
        if (beast::iequals(name, "origin")) std::abort();
        if (beast::iequals(name, "host") && !host_ok) host_ok = loopback_host(value);
      }
      if (!host_ok) std::abort();
    }
  }
  return 0;
}
