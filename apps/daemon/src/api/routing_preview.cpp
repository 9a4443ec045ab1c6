/*
 * Answers a routing preview by asking the hosted endpoint first and estimating locally when that
 * gives nothing. post_routing_preview copies the base URL and key out of the shared config, and
 * try_backend posts the request under one time limit, turning its failures into an empty optional.
 * local_heuristic then picks a tier from the word count, code markers and an optional hint, so a
 * non-empty prompt gets a preview whether or not the endpoint answers.
 */
#include "api/routing_preview.hpp"

#include <array>
#include <cstdint>
#include <shared_mutex>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vosh_daemon::routing_preview {

namespace asio = boost::asio;

namespace {

// Case-sensitive substrings, matched anywhere in the text. The trailing space keeps words such as
// "define" or "classes" from counting as code.
constexpr std::array<std::string_view, 5> CODE_MARKERS{"```", "def ", "fn ", "class ",
                                                       "interface "};
constexpr std::array<std::string_view, 4> HINTABLE_TIERS{"vosh-reasoning", "vosh-standard",
                                                         "vosh-fast", "vosh-auto"};

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point starting at text[i] and its length; a byte that starts no
// valid sequence counts as one non-white-space character.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {b0, 1};
  // The lead byte gives the sequence length; 0 marks a continuation byte (0x80 to 0xBF) that
  // cannot start a sequence.
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  // A stray byte or a sequence cut off by the end of the text uses up one byte, so the scan
  // resumes at the next one and does not read past the end.
  if (len == 0 || i + len > text.size()) return {0xFFFD, 1};
  // The mask keeps the lead byte's payload bits. For E3 80 80 the length is 3, the mask 0x0F and
  // the start value 3; two continuation bytes of zero bits shift it to 0x3000, the ideographic
  // space.
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, len};
}

// vosh-fast and a hinted vosh-auto both fall through to the last model.
std::string_view model_of(std::string_view tier) {
  if (tier == "vosh-reasoning") return "claude-opus-4-7";
  if (tier == "vosh-standard") return "claude-sonnet-4-6";
  return "claude-haiku-4-5";
}

// A value Beast would refuse or that would split the header.
bool is_header_value(std::string_view v) {
  for (char ch : v) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed and would be
    // refused as control characters.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

asio::awaitable<std::optional<RoutingPreview>> ask(HttpClient& client, HttpRequest req) {
  auto sent = co_await client.send(std::move(req));
  if (!sent || sent->head.status < 200 || sent->head.status > 299) co_return std::nullopt;
  auto body = co_await sent->body.read_all(PREVIEW_BODY_CAP);
  if (!body) co_return std::nullopt;
  auto record = vosh_core::ipc::read_routing_preview(*body);
  if (!record) co_return std::nullopt;
  co_return std::move(*record);
}

}  // namespace

std::string preview_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return fmt::format("{}/v1/preview", base_url);
}

// The parameters are references, so the caller must keep them alive until the awaitable completes;
// post_routing_preview holds them in its own coroutine frame.
asio::awaitable<std::optional<RoutingPreview>> try_backend(HttpClient& client,
                                                           const std::string& base_url,
                                                           const std::string& api_key,
                                                           const RoutingPreviewRequest& request) {
  using namespace asio::experimental::awaitable_operators;
  // Without a usable key no request is built, and the caller goes straight to the local estimate.
  if (api_key.empty() || !is_header_value(api_key)) co_return std::nullopt;
  auto body = vosh_core::ipc::to_json(request);
  if (!body) co_return std::nullopt;

  HttpRequest req;
  req.method = "POST";
  req.url = preview_url(base_url);
  req.headers = {{"authorization", fmt::format("Bearer {}", api_key)},
                 {"content-type", "application/json"}};
  req.body = std::move(*body);
  req.connect_timeout = PREVIEW_LIMIT;
  req.read_timeout = PREVIEW_LIMIT;

  // One limit over the whole call: connect, head and body together.
  asio::steady_timer limit(co_await asio::this_coro::executor, PREVIEW_LIMIT);
  try {
    // The first side to finish without an exception wins and the other is cancelled. Index 0 is
    // the result of ask, which counts as a win even when it is an empty optional; index 1 means
    // the limit ran out.
    auto outcome = co_await (ask(client, std::move(req)) || limit.async_wait(asio::use_awaitable));
    if (outcome.index() != 0) co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    // The length is at least 1, so the loop moves forward on malformed text too.
    auto [c, len] = decode_at(text, i);
    i += len;
    if (is_white_space(c)) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
    }
  }
  return words;
}

RoutingPreview local_heuristic(const RoutingPreviewRequest& request) {
  // The joining space keeps the last word of the system prompt apart from the first word of the
  // prompt: "Be brief." and "Hi there" count as 4 words, not 3.
  const std::string text =
      request.system_prompt ? *request.system_prompt + " " + request.prompt : request.prompt;
  const std::size_t words = count_words(text);
  // The bounds differ in kind: 499 words is fast, 500 to 2000 is standard, and 2001 is reasoning.
  std::string_view tier = words > 2000   ? "vosh-reasoning"
                          : words >= 500 ? "vosh-standard"
                                         : "vosh-fast";
  bool has_code = false;
  for (auto marker : CODE_MARKERS) has_code = has_code || text.find(marker) != std::string::npos;
  // A fast text moves to standard, while standard and reasoning both end at reasoning. So 120
  // words with a code fence give standard, and 600 words with "fn " give reasoning.
  if (has_code) tier = tier == "vosh-fast" ? "vosh-standard" : "vosh-reasoning";
  // Applied last so that it overrides both length and code: a 3000-word prompt hinted vosh-fast
  // stays vosh-fast. An unknown hint changes nothing.
  if (request.tier_hint) {
    for (auto t : HINTABLE_TIERS) {
      if (*request.tier_hint == t) tier = t;
    }
  }
  RoutingPreview p;
  p.would_route_to_tier = std::string(tier);
  p.would_route_to_model = std::string(model_of(tier));
  p.classifier_category = std::nullopt;
  p.classifier_confidence = 0.5;
  p.estimated_cost_usd = std::nullopt;
  p.rationale = std::string(LOCAL_RATIONALE);
  p.fallback_used = true;
  return p;
}

}  // namespace vosh_daemon::routing_preview

namespace vosh_daemon::api {

asio::awaitable<ApiResult<vosh_core::ipc::RoutingPreview>> post_routing_preview(
    ControlState state, vosh_core::ipc::RoutingPreviewRequest request) {
  if (request.prompt.empty())
    co_return std::unexpected(ApiError::bad_request("prompt is required"));
  std::string base;
  std::string key;
  {
    // The values are copied so that the lock ends before the first co_await. A coroutine may
    // resume on another thread, and a mutex has to be unlocked by the thread that locked it.
    std::shared_lock lock(state.proxy_config->mutex);
    base = state.proxy_config->value.upstream_base;
    key = state.proxy_config->value.api_key;
  }
  std::optional<vosh_core::ipc::RoutingPreview> answer;
  // When no client can be created, answer stays empty and the local estimate is used.
  if (auto client = HttpClient::create(co_await asio::this_coro::executor)) {
    answer = co_await routing_preview::try_backend(**client, base, key, request);
  }
  if (answer) co_return std::move(*answer);
  co_return routing_preview::local_heuristic(request);
}

}  // namespace vosh_daemon::api
