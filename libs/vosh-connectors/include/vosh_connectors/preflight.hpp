#pragma once

// Plain copies of every file a batch of connectors may edit, taken before a
// batch connect, and the marker that says a batch is running.

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vosh_core/error.hpp"
#include "vosh_core/records.hpp"

namespace vosh_connectors {

using vosh_core::Result;

inline constexpr std::string_view BATCH_MARKER_NAME = ".batch-in-progress.json";

// "preflight-{%Y%m%dT%H%M%S%fZ}-{random u32}" under ~/.vosh, one
// subdirectory per connector holding "{i}-{name}" copies and "paths.jsonl".
Result<std::filesystem::path> preflight_snapshot(
    std::span<const vosh_core::ToolConnector* const> connectors);
Result<std::filesystem::path> preflight_snapshot(
    const std::vector<std::unique_ptr<vosh_core::ToolConnector>>& connectors);

// Writes {"started_at":"...+00:00","tool_ids":[...]} without a final newline.
Result<void> mark_batch_in_progress(const std::filesystem::path& dir,
                                    std::span<const std::string> tool_ids);
// A missing marker is success.
Result<void> clear_batch_in_progress(const std::filesystem::path& dir);

// The "preflight-" directories of ~/.vosh that still hold a marker, in
// listing order.
Result<std::vector<std::filesystem::path>> find_orphan_in_progress_batches();

// Copies a file, or a directory tree; links are copied only when they lead
// to a regular file (as a regular file); anything else is skipped.
Result<void> copy_path(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace vosh_connectors
