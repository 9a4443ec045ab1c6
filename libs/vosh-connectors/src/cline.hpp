#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vosh_core/records.hpp"

namespace vosh_connectors {

// Cline reads four top-level members of VS Code's stable user settings;
// the file is rewritten as sorted JSON (a file with comments is refused).
class ClineConnector final : public vosh_core::ToolConnector {
 public:
  // Code/User/settings.json under the per-user configuration directory.
  static std::optional<std::filesystem::path> config_path();
  // sha256_hex of "cline.apiProvider=openai;cline.openAiBaseUrl={base};
  // cline.openAiModelId=vosh-auto".
  static std::string managed_block_hash(std::string_view base);

  vosh_core::ToolId id() const override { return vosh_core::ToolId("cline"); }
  std::string name() const override { return "Cline"; }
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
