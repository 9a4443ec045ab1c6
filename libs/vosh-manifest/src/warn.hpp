#pragma once

#include <functional>
#include <string_view>

namespace vosh_manifest::detail {

// LOGGING HOOK: warnings of this library go through here until the daemon's
// log facade exists; then warn() should forward to it (target, message and
// the `path` field). Tests install a sink to observe warnings.
using WarnSink =
    std::function<void(std::string_view target, std::string_view message, std::string_view path)>;

// An empty sink restores the default (a line on standard error).
void set_warn_sink(WarnSink sink);
void warn(std::string_view target, std::string_view message, std::string_view path);

}  // namespace vosh_manifest::detail
