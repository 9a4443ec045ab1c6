#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vosh_core/records.hpp"

namespace vosh_connectors {

// Roo Code reads three "roo-cline." members of VS Code's stable user
// settings; the file is rewritten as sorted JSON. The extension counts as
// present only when the settings already name one of its members.
class RooCodeConnector final : public vosh_core::ToolConnector {
 public:
  // Code/User/settings.json under the per-user configuration directory.
  static std::optional<std::filesystem::path> config_path();
  // Code/User/globalStorage/rooveterinaryinc.roo-cline there; only read.
  static std::optional<std::filesystem::path> global_storage_dir();
  // sha256_hex of "roo-cline.apiProvider=openai-compatible;roo-cline.openAiBaseUrl={base}".
  static std::string managed_block_hash(std::string_view base);

  vosh_core::ToolId id() const override { return vosh_core::ToolId("roo-code"); }
  std::string name() const override { return "Roo Code"; }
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
