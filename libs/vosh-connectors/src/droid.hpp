#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vosh_core/records.hpp"

namespace vosh_connectors {

// Factory Droid keeps one "customModels" entry for "vosh-auto" in
// ~/.factory/settings.json, naming the key by a variable reference.
class DroidConnector final : public vosh_core::ToolConnector {
 public:
  // ~/.factory/settings.json; none without a home directory.
  static std::optional<std::filesystem::path> config_path();
  // sha256_hex of
  // "customModels[vosh-auto].baseUrl={base};provider=generic-chat-completion-api;model=vosh-auto".
  static std::string managed_block_hash(std::string_view base);

  vosh_core::ToolId id() const override { return vosh_core::ToolId("droid"); }
  std::string name() const override { return "Factory Droid"; }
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
