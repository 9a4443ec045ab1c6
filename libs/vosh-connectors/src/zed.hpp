#pragma once

// Zed: `language_models.openai.api_url` in ~/.config/zed/settings.json, a
// JSON-with-comments file edited as text so that comments, order,
// indentation and trailing commas survive.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vosh_core/records.hpp"

namespace vosh_connectors {

namespace zed {

// A byte range [first, second) of a text.
using Span = std::pair<std::size_t, std::size_t>;

// The text with comments and trailing commas taken out, for validation
// only: line comments removed, block comments blanked (line feeds kept), a
// comma before a closing bracket removed.
std::string strip_jsonc(std::string_view text);

// The '}' closing the '{' at `open`; none when unbalanced or inside an
// unclosed comment.
std::optional<std::size_t> match_brace(std::string_view text, std::size_t open);

// The opening quote of member name `key` at depth 0 of [start, end); none
// once the enclosing object or array closes. Here and below, white space
// and comments may stand on either side of a member's colon.
std::optional<std::size_t> find_unquoted_key(std::string_view text, std::size_t start,
                                             std::size_t end, std::string_view key);

// The '{' opening the object value of member `key` at depth 0 of [start, end).
std::optional<std::size_t> find_object_after_key(std::string_view text, std::size_t start,
                                                 std::size_t end, std::string_view key);

// The string literal (both quotes included) that is the value of `api_url`
// at depth 0 of [start, end).
std::optional<Span> find_string_value_span(std::string_view text, std::size_t start,
                                           std::size_t end);

// The inside of the root's `language_models.openai` object.
std::optional<Span> find_openai_object_span(std::string_view text);

// The settings text with `api_url` set to `url`: validated as JSONC, then
// the value replaced or the missing member, object or block inserted.
// ConfigParse on `path` when the text is not valid JSONC or an object on
// the way holds something else.
vosh_core::Result<std::string> splice_api_url(const std::filesystem::path& path,
                                              std::string_view text, std::string_view url);

}  // namespace zed

class ZedConnector final : public vosh_core::ToolConnector {
 public:
  // ~/.config/zed/settings.json (XDG_CONFIG_HOME is not consulted); none
  // without a home directory.
  static std::optional<std::filesystem::path> config_path();
  // sha256_hex of "language_models.openai.api_url={url}".
  static std::string managed_block_hash(std::string_view url);

  vosh_core::ToolId id() const override { return vosh_core::ToolId("zed"); }
  std::string name() const override { return "Zed"; }
  std::vector<std::filesystem::path> config_paths() const override;
  vosh_core::Result<std::optional<vosh_core::ToolDescriptor>> detect() const override;
  vosh_core::Result<vosh_core::InstallReceipt> install(
      const vosh_core::ProxyConfig& cfg, vosh_core::ManifestStore& store) const override;
  vosh_core::Result<void> uninstall(const vosh_core::InstallReceipt& receipt,
                                    vosh_core::ManifestStore& store) const override;
  vosh_core::Result<vosh_core::ToolStatus> status(
      const std::optional<vosh_core::InstallReceipt>& receipt) const override;
};

}  // namespace vosh_connectors
