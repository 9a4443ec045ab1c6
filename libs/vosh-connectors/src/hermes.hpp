#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vosh_core/records.hpp"

namespace vosh_connectors {

// Hermes reads its model from a YAML file; we own one managed block in it
// holding a top-level "model" mapping. The file is edited as text.
class HermesConnector final : public vosh_core::ToolConnector {
 public:
  // $HERMES_HOME (when not empty) or ~/.hermes, then "config.yaml".
  static std::optional<std::filesystem::path> config_path();
  static std::string block(std::string_view base, std::string_view api_key);
  static std::string canonical(std::string_view base);

  vosh_core::ToolId id() const override { return vosh_core::ToolId("hermes"); }
  std::string name() const override { return "Hermes"; }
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
