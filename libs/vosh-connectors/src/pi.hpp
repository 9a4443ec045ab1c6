#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vosh_core/records.hpp"

namespace vosh_connectors {

// Pi reads custom providers from ~/.pi/agent/models.json; the connector owns
// the provider "vosh", whose key is the variable reference "$VOSH_API_KEY".
class PiConnector final : public vosh_core::ToolConnector {
 public:
  // ~/.pi/agent/models.json; none without a home directory.
  static std::optional<std::filesystem::path> config_path();
  // sha256_hex of "providers.vosh.baseUrl={base};api=openai-completions;model=vosh-auto".
  static std::string managed_block_hash(std::string_view base);

  vosh_core::ToolId id() const override { return vosh_core::ToolId("pi"); }
  std::string name() const override { return "Pi"; }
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
