/*
 * Sends each warning to one process-wide sink, or to standard error when none is set; the mutex is
 * held during the call, so a sink must not warn.
 */
#include "warn.hpp"

#include <mutex>

#include <fmt/format.h>

namespace vosh_manifest::detail {

namespace {
std::mutex sink_mutex;
WarnSink& sink() {
  static WarnSink s;
  return s;
}
}  // namespace

void set_warn_sink(WarnSink s) {
  std::lock_guard lock(sink_mutex);
  sink() = std::move(s);
}

void warn(std::string_view target, std::string_view message, std::string_view path) {
  std::lock_guard lock(sink_mutex);
  if (sink()) {
    sink()(target, message, path);
    return;
  }
  fmt::print(stderr, " WARN {}: {} path={}\n", target, message, path);
}

}  // namespace vosh_manifest::detail
