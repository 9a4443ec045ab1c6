#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vosh_core/records.hpp"

namespace vosh_connectors {

// Crush gets three members of the provider "vosh" in crush.json; its other
// members stay.
class CrushConnector final : public vosh_core::ToolConnector {
 public:
  // CRUSH_GLOBAL_CONFIG/crush.json when the variable is set (even empty),
  // else <xdg config>/crush/crush.json; none without a config base.
  static std::optional<std::filesystem::path> config_path();
  // sha256_hex of "providers.vosh.base_url={base}".
  static std::string managed_block_hash(std::string_view base);

  vosh_core::ToolId id() const override { return vosh_core::ToolId("crush"); }
  std::string name() const override { return "Crush"; }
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
