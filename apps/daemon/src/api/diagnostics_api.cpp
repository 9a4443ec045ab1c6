#include "api/diagnostics_api.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "diagnostics.hpp"
#include "http_client.hpp"

namespace vosh_daemon::api {

namespace {

// A new report, stored in the cache. The run asks every connector for its
// state (blocking file reads, the manifest mutex), so it runs on a strand of
// the blocking pool with a client of its own there.
asio::awaitable<ApiResult<DiagnosticsReport>> fresh_report(ControlState state) {
  auto strand = asio::make_strand(state.blocking_pool->get_executor());
  auto client = HttpClient::create(strand);
  if (!client) co_return std::unexpected(ApiError::from(client.error()));
  auto run = [](ControlState s,
                std::shared_ptr<HttpClient> c) -> asio::awaitable<DiagnosticsReport> {
    co_return co_await diagnostics::run(std::move(s), *c);
  };
  try {
    // Named first: g++ 12 mishandles temporaries with destructors inside co_await.
    auto work = run(state, *client);
    DiagnosticsReport report =
        co_await asio::co_spawn(strand, std::move(work), asio::use_awaitable);
    state.diagnostics->store(report);
    co_return report;
  } catch (const std::exception& e) {
    co_return std::unexpected(ApiError::internal(e.what()));
  }
}

}  // namespace

asio::awaitable<ApiResult<DiagnosticsReport>> get_diagnostics(ControlState state) {
  if (auto cached = state.diagnostics->get_fresh()) co_return std::move(*cached);
  co_return co_await fresh_report(std::move(state));
}

asio::awaitable<ApiResult<DiagnosticsReport>> post_diagnostics_test(ControlState state) {
  co_return co_await fresh_report(std::move(state));
}

}  // namespace vosh_daemon::api
