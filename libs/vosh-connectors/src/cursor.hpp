#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vosh_core/records.hpp"

namespace vosh_connectors {

// Cursor reads two top-level members of its user settings; the file is
// rewritten as sorted JSON (a file with comments is refused).
class CursorConnector final : public vosh_core::ToolConnector {
 public:
  // Cursor/User/settings.json under the per-user configuration directory.
  static std::optional<std::filesystem::path> config_path();
  // sha256_hex of "openai.baseUrl={base}".
  static std::string managed_block_hash(std::string_view base);

  vosh_core::ToolId id() const override { return vosh_core::ToolId("cursor"); }
  std::string name() const override { return "Cursor"; }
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
