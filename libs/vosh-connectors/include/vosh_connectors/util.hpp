#pragma once

// Small stateless helpers shared by the connectors: the search path, reading
// a file that may not exist yet, the per-user configuration base, the local
// base URLs and the managed text block of line-oriented files.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vosh_core/error.hpp"
#include "vosh_core/records.hpp"

namespace vosh_connectors {

using vosh_core::Result;

inline constexpr std::string_view MANAGED_BLOCK_START =
    "# >>> vosh-managed (do not edit between markers) >>>";
inline constexpr std::string_view MANAGED_BLOCK_END = "# <<< vosh-managed <<<";

// True when a non-empty entry of PATH joined with `program` names a regular
// file (symbolic links followed; the execute bit is not examined).
bool which_binary(std::string_view program);

// The file's UTF-8 text; empty when it does not exist; Io otherwise
// (including bytes that are not valid UTF-8).
Result<std::string> read_or_empty(const std::filesystem::path& path);

// XDG_CONFIG_HOME when set and not empty, else ~/.config, else none.
std::optional<std::filesystem::path> xdg_config_base();

// The data plane's OpenAI-compatible base: "http://127.0.0.1:{port}/v1".
std::string openai_compat_base(const vosh_core::ProxyConfig& cfg);

// `base` without its trailing "/" characters, then "/anthropic".
std::string anthropic_ingress_base(std::string_view base);
// The same, applied to the hosted service's base of `cfg`.
std::string anthropic_ingress_base(const vosh_core::ProxyConfig& cfg);

// `s` without leading and trailing white space (ASCII and Unicode spaces).
std::string_view trim_unicode_space(std::string_view s);

// Line numbers: the start marker's line and one past the end marker's line.
using BlockLocation = std::pair<std::size_t, std::size_t>;

std::optional<BlockLocation> find_managed_block(std::string_view text);
// The block's lines (markers included) joined by "\n", no final "\n".
std::optional<std::string> managed_block_text(std::string_view text);
// Replaces the block with `block`, or appends it after one blank line.
// `block` is the whole block from start marker to end marker, without a
// final line terminator.
std::string upsert_block(std::string_view text, std::string_view block);

}  // namespace vosh_connectors
