#pragma once

// Kimi Code: a `providers.vosh` table (with the user's key) and a
// `models.vosh-auto` table in Kimi's config.toml.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "formats/toml_document.hpp"
#include "vosh_core/records.hpp"

namespace vosh_connectors {

class KimiConnector final : public vosh_core::ToolConnector {
 public:
  vosh_core::ToolId id() const override;
  std::string name() const override;
  std::vector<std::filesystem::path> config_paths() const override;
  vosh_core::Result<std::optional<vosh_core::ToolDescriptor>> detect() const override;
  vosh_core::Result<vosh_core::InstallReceipt> install(
      const vosh_core::ProxyConfig& cfg, vosh_core::ManifestStore& store) const override;
  vosh_core::Result<void> uninstall(const vosh_core::InstallReceipt& receipt,
                                    vosh_core::ManifestStore& store) const override;
  vosh_core::Result<vosh_core::ToolStatus> status(
      const std::optional<vosh_core::InstallReceipt>& receipt) const override;
};

namespace kimi {

// Stands in for the user's key in the canonical text.
inline constexpr std::string_view API_KEY_PLACEHOLDER = "__VOSH_API_KEY_PLACEHOLDER__";

// $KIMI_SHARE_DIR/config.toml when that is set and not empty, else
// ~/.kimi/config.toml.
std::optional<std::filesystem::path> config_path();

// Adds or refreshes both tables, with the placeholder as `api_key`. `path`
// names the file in error messages.
vosh_core::Result<void> write_managed_blocks(TomlDocument& doc, std::string_view base_url,
                                             const std::filesystem::path& path);
// The canonical text whose hash proves the wiring for `base_url`.
std::string managed_block_string(std::string_view base_url);

}  // namespace kimi

}  // namespace vosh_connectors
