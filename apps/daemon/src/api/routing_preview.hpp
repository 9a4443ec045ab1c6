#pragma once

// Which tier and model a prompt would be routed to: the hosted service's
// preview endpoint when it answers, else a local estimate from the prompt's
// length and signs of code in it.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/frame.hpp"
#include "http_client.hpp"
#include "vosh_core/ipc.hpp"

namespace vosh_daemon::routing_preview {

using vosh_core::ipc::RoutingPreview;
using vosh_core::ipc::RoutingPreviewRequest;

inline constexpr std::chrono::seconds PREVIEW_LIMIT{5};
// The hosted answer is a small record; anything longer is not one.
inline constexpr std::size_t PREVIEW_BODY_CAP = 1024 * 1024;
inline constexpr std::string_view LOCAL_RATIONALE =
    "Backend preview endpoint unavailable \u2014 using local heuristic (word-count + "
    "code-pattern).";

// "{base without trailing slashes}/v1/preview".
std::string preview_url(std::string_view base_url);

// The hosted service's preview, or nothing on any failure (no key, no
// connection, the time limit, a non-2xx status, a body that is not a record).
boost::asio::awaitable<std::optional<RoutingPreview>> try_backend(
    HttpClient& client, const std::string& base_url, const std::string& api_key,
    const RoutingPreviewRequest& request);

// Runs of non-white-space characters (Unicode White_Space) in UTF-8 text.
std::size_t count_words(std::string_view text);

// Pure: word-count tier, one step up for code, an exact tier hint wins.
RoutingPreview local_heuristic(const RoutingPreviewRequest& request);

}  // namespace vosh_daemon::routing_preview

namespace vosh_daemon::api {

boost::asio::awaitable<ApiResult<vosh_core::ipc::RoutingPreview>> post_routing_preview(
    ControlState state, vosh_core::ipc::RoutingPreviewRequest request);

}  // namespace vosh_daemon::api
