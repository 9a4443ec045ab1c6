#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vosh_core/records.hpp"

namespace vosh_connectors {

// OpenClaw keeps one JSON5 file, openclaw.json. The connector reads it as
// JSON5, sets the provider "vosh" with the four routing tiers and makes
// "vosh/vosh-auto" the primary model, and writes the file back as sorted
// standard JSON.
class OpenClawConnector final : public vosh_core::ToolConnector {
 public:
  // OPENCLAW_CONFIG_PATH, else OPENCLAW_STATE_DIR/openclaw.json, else
  // OPENCLAW_HOME/.openclaw/openclaw.json, else ~/.openclaw/openclaw.json; a
  // variable set to the empty text still decides. None without any of them
  // and without a home directory.
  static std::optional<std::filesystem::path> config_path();
  // "vosh|openai-completions|{base}|vosh-auto,vosh-fast,vosh-standard,
  // vosh-reasoning|primary=vosh/vosh-auto".
  static std::string managed_canonical(std::string_view base);

  vosh_core::ToolId id() const override { return vosh_core::ToolId("openclaw"); }
  std::string name() const override { return "OpenClaw"; }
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
