#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "vosh_core/error.hpp"

namespace vosh_core {

// Stored state (manifest, backups) is read with this cap.
inline constexpr std::uint64_t STORED_STATE_CAP = 8 * 1024 * 1024;

// Replaces a tool's configuration file (or "paused.json", or a restored
// file) through a 0600 temporary file in the same directory: fsync, rename,
// then fsync of the directory so the rename is durable.
Result<void> write_config_atomic(const std::filesystem::path& path, std::string_view bytes);

// Flushes the directory holding `path`, making a rename into it durable.
// Best effort: the data is already safe, so a failure here is not reported.
void sync_parent_dir(const std::filesystem::path& path);

// Makes `link` a symbolic link to `target` in one rename, so that a crash
// leaves either what was there or the link, never nothing; the temporary
// link is named like write_config_atomic's files and passes the write hook
// the same way.
Result<void> replace_with_symlink(const std::filesystem::path& target,
                                  const std::filesystem::path& link);

// Test seam of both atomic writers: when set, called with the target once
// the temporary file is complete (before its rename) and once after the
// rename. Tests stop a process there to show what a crash leaves, or fail
// the write there, as a full disk would: an errno value returned before the
// rename fails it with that error (0 lets it go on; ignored after the rename).
using WriteHook = int (*)(const std::filesystem::path& target, bool renamed);
void set_write_hook(WriteHook hook);
int run_write_hook(const std::filesystem::path& target, bool renamed);

// The name pattern of write_config_atomic's temporary files,
// ".vosh-config.{n}.tmp".
bool is_config_temp_name(std::string_view name);

// Reads a file whole; more than `cap` bytes is refused as ConfigParse.
Result<std::string> read_capped_bytes(const std::filesystem::path& path, std::uint64_t cap);

// Lower-case hex SHA-256.
std::string sha256_hex(std::string_view bytes);

// True when the error is an Io "not found".
bool is_not_found(const VoshError& e);

}  // namespace vosh_core
