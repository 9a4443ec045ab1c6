#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vosh_core/records.hpp"

namespace vosh_connectors {

// Qwen Code gets four model entries in "modelProviders"."openai" of
// ~/.qwen/settings.json, each naming VOSH_API_KEY as its key variable, and
// that variable set to a placeholder in "env".
class QwenConnector final : public vosh_core::ToolConnector {
 public:
  // ~/.qwen/settings.json; none without a home directory.
  static std::optional<std::filesystem::path> config_path();
  // sha256_hex of "modelProviders.openai[vosh].baseUrl={base}".
  static std::string managed_block_hash(std::string_view base);

  vosh_core::ToolId id() const override { return vosh_core::ToolId("qwen"); }
  std::string name() const override { return "Qwen Code"; }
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
