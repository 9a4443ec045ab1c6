#include "proxy.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "http_client.hpp"
#include "state.hpp"
#include "tee.hpp"
#include "usage.hpp"
#include "vosh_headers.hpp"

namespace vosh_daemon {

namespace {

// Holds one permit of the data plane until destroyed.
class SlotPermit {
 public:
  static std::optional<SlotPermit> try_take() {
    if (!data_plane_slots().try_acquire()) return std::nullopt;
    return SlotPermit();
  }
  SlotPermit(SlotPermit&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  SlotPermit& operator=(SlotPermit&&) = delete;
  ~SlotPermit() {
    if (held_) data_plane_slots().release();
  }

 private:
  SlotPermit() = default;
  bool held_ = true;
};

// Counts a request in `in_flight` while it waits for its response head.
class InFlightGuard {
 public:
  explicit InFlightGuard(std::shared_ptr<Metrics> m) : metrics_(std::move(m)) {
    metrics_->in_flight.fetch_add(1);
  }
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  ~InFlightGuard() {
    // Never wrap below zero, even if the counter was reset meanwhile.
    if (metrics_->in_flight.fetch_sub(1) == 0) metrics_->in_flight.fetch_add(1);
  }

 private:
  std::shared_ptr<Metrics> metrics_;
};

bool has_control_byte(std::string_view v) {
  return std::any_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Later values of a repeated name replace earlier ones; the first position is kept.
void put_replacing(HeaderList& list, std::string name, std::string value) {
  for (auto& [n, v] : list) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  list.emplace_back(std::move(name), std::move(value));
}

void count_outcome(Metrics& m, bool ok) {
  m.requests_total.fetch_add(1);
  (ok ? m.requests_ok : m.requests_err).fetch_add(1);
}

bool status_has_no_body(unsigned status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace

SlotSemaphore& data_plane_slots() {
  static SlotSemaphore slots(DATA_PLANE_SLOTS);  // initialised once, thread-safe
  return slots;
}

std::string_view upstream_path(std::string_view path) {
  return path == "/v1/messages" ? std::string_view("/anthropic/v1/messages") : path;
}

bool is_hop_by_hop_response(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-authenticate" ||
         name == "proxy-authorization" || name == "te" || name == "trailers" ||
         name == "transfer-encoding" || name == "upgrade";
}

bool is_hop_by_hop(std::string_view name) {
  return is_hop_by_hop_response(name) || name == "content-length";
}

asio::awaitable<void> proxy(const AppState& app, Exchange& ex, const ProxyOptions& options) {
  const ControlState& state = app.control;
  {
    std::lock_guard lock(state.proxy_state->mutex);
    if (state.proxy_state->value == ProxyState::Stopped) {
      co_await ex.respond(ProxyError::stopped().to_response());
      co_return;
    }
  }
  auto permit = SlotPermit::try_take();
  if (!permit) {
    co_await ex.respond(ProxyError::at_capacity().to_response());
    co_return;
  }

  std::string path(ex.path());
  std::optional<std::string> query;
  if (auto q = ex.query()) query = std::string(*q);

  std::string base;
  std::string key;
  {
    std::shared_lock lock(state.proxy_config->mutex);
    base = state.proxy_config->value.upstream_base;
    key = state.proxy_config->value.api_key;
  }
  std::string url = base + std::string(upstream_path(path));
  if (query) url += "?" + *query;

  HeaderList headers;
  for (const auto& field : ex.request()) {
    std::string name = lower(field.name_string());
    if (is_hop_by_hop(name) || name == "authorization" || name == "host") continue;
    put_replacing(headers, std::move(name), std::string(field.value()));
  }
  if (!key.empty()) {
    std::string bearer = fmt::format("Bearer {}", key);
    if (has_control_byte(bearer)) {
      co_await ex.respond(ProxyError::internal("invalid api key bytes").to_response());
      co_return;
    }
    put_replacing(headers, "authorization", std::move(bearer));
  }

  std::optional<InFlightGuard> in_flight(std::in_place, state.metrics);
  auto body = co_await ex.read_body(DATAPLANE_BODY_LIMIT, options.body_inactivity);
  if (!body) {
    count_outcome(*state.metrics, false);
    co_await ex.respond(
        ProxyError::internal(fmt::format("read body: {}", body.error().display())).to_response());
    co_return;
  }
  state.metrics->bytes_in.fetch_add(body->size());
  // The tier only goes into the activity entry, so the body is scanned while the upstream
  // works on the request, not before the request leaves (a large body takes a while).
  struct TierScan {
    std::string_view body;
    bool done = false;
    std::optional<std::string> tier;
    void run() {
      if (done) return;
      done = true;
      tier = extract_requested_tier(body);
    }
  };
  auto scan = std::make_shared<TierScan>();
  scan->body = *body;
  // A job that comes after this call has ended finds nothing: the body may be gone.
  auto here = co_await asio::this_coro::executor;
  asio::post(here, [weak = std::weak_ptr<TierScan>(scan)] {
    if (auto s = weak.lock()) s->run();
  });

  HttpRequest out;
  out.method = std::string(ex.request().method_string());
  out.url = url;
  out.headers = std::move(headers);
  out.borrowed_body = *body;
  // A tool that goes away must not hold a permit until the upstream answers: its
  // request is cancelled and its upstream connection closed.
  SendCancel cancel;
  out.cancel = &cancel;
  struct StopWatching {
    Exchange& ex;
    ~StopWatching() { ex.stop_watching(); }
  } stop_watching{ex};
  ex.watch_peer([&cancel] { cancel.cancel(); });
  auto started = TeeBody::Clock::now();
  // Kept out of a conditional expression: g++ 12 miscompiles co_await inside one.
  vosh_core::Result<HttpResponse> sent =
      std::unexpected(vosh_core::VoshError::Upstream{"no forwarding client"});
  if (app.client) sent = co_await app.client->send(std::move(out));
  ex.stop_watching();
  scan->run();  // when the send never waited
  std::optional<std::string> requested = std::move(scan->tier);
  (void)ex.take_body();  // sent: not kept while the answer streams
  if (ex.broken()) {
    // Nobody is left to answer; counted as a request that got no response head.
    count_outcome(*state.metrics, false);
    co_return;
  }
  if (!sent) {
    count_outcome(*state.metrics, false);
    co_await ex.respond(ProxyError::upstream(fmt::format("send to {}: {}", redact_url_userinfo(url),
                                                         client_error_text(sent.error())))
                            .to_response());
    co_return;
  }
  HttpResponse& upstream = *sent;

  HeaderList relayed;
  relayed.reserve(upstream.head.headers.size());
  for (auto& [name, value] : upstream.head.headers) {
    if (is_hop_by_hop_response(name) || has_control_byte(value)) continue;
    put_replacing(relayed, std::move(name), std::move(value));
  }
  const unsigned status = upstream.head.status;

  std::optional<TeeBody> tee;
  if (state.activity_log) {
    ParsedVoshHeaders facts = parse_vosh_headers(relayed);
    bool tier_header = std::any_of(relayed.begin(), relayed.end(),
                                   [](const auto& h) { return h.first == "x-vosh-tier-used"; });
    if (!tier_header && requested) facts.tier_used = *requested;
    // Named first: g++ 12 double-destroys a co_await result inside a braced initializer.
    auto executor = co_await asio::this_coro::executor;
    TeeRecorder recorder{std::move(executor), state.blocking_pool};
    tee.emplace(std::move(facts), started, state.activity_log, static_cast<std::uint16_t>(status),
                std::move(recorder));
  }

  ResponseHead head;
  head.result(status);
  if (!upstream.head.reason.empty()) head.reason(upstream.head.reason);
  for (const auto& [name, value] : relayed) head.insert(name, value);
  std::optional<std::uint64_t> length = upstream.head.content_length;
  // These answers carry no body: a chunked framing would add one.
  if (status_has_no_body(status) && !length) length = 0;

  count_outcome(*state.metrics, status >= 200 && status <= 299);
  // Body bytes that came with the head leave in the same write as the head;
  // nothing is waited for to do so.
  const std::string_view first_piece = upstream.body.take_buffered();
  auto begun = co_await ex.begin_stream(std::move(head), length, first_piece);
  // The head is out (or the tool is gone): the body streams without a permit.
  in_flight.reset();
  permit.reset();
  if (!begun) co_return;
  // What the tool got of the body, chunk framing left out: a piece counts once its write
  // has completed. Relaxed: it orders nothing, and a stream adds to it per piece.
  std::atomic<std::uint64_t>& bytes_out = state.metrics->bytes_out;
  if (!first_piece.empty()) {
    bytes_out.fetch_add(first_piece.size(), std::memory_order_relaxed);
    if (tee) tee->observe(first_piece);
  }
  // While the upstream is silent, a tool that leaves is only seen here: its upstream
  // connection is closed at once so the hosted service stops generating. An answer
  // already in hand has nothing left to stop.
  if (!upstream.body.received()) ex.watch_peer([&upstream] { upstream.body.abort(); });

  for (;;) {
    vosh_core::Result<std::string_view> piece = co_await upstream.body.read_some();
    if (!piece) {
      ex.abort_stream();
      if (tee) tee->finalize();
      co_return;
    }
    if (piece->empty()) break;
    // The tool gets each piece before the tee copies it, and the end of the
    // stream before the entry is parsed and recorded.
    const bool sent = (co_await ex.write_chunk(*piece)).has_value();
    if (tee) tee->observe(*piece);
    if (!sent) co_return;  // the tool went away; the tee records
    bytes_out.fetch_add(piece->size(), std::memory_order_relaxed);
  }
  (void)co_await ex.end_stream();
  if (tee) tee->finalize();
}

Handler dataplane_handler(AppState app, ProxyOptions options) {
  return [app = std::move(app), options](Exchange& ex) -> asio::awaitable<void> {
    co_await proxy(app, ex, options);
  };
}

Handler dataplane_handler(AppState app) {
  return dataplane_handler(std::move(app), {});
}

}  // namespace vosh_daemon
