#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vosh_core/records.hpp"

namespace vosh_connectors {

// OpenCode gets the OpenAI-compatible provider "vosh" in opencode.json, with
// a placeholder key and, when the provider has none yet, the four tier models.
class OpencodeConnector final : public vosh_core::ToolConnector {
 public:
  // OPENCODE_CONFIG_DIR/opencode.json when the variable is set (even empty),
  // else <xdg config>/opencode/opencode.json; none without a config base.
  static std::optional<std::filesystem::path> config_path();
  // sha256_hex of "provider.vosh.options.baseURL={base}".
  static std::string managed_block_hash(std::string_view base);

  vosh_core::ToolId id() const override { return vosh_core::ToolId("opencode"); }
  std::string name() const override { return "OpenCode"; }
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
