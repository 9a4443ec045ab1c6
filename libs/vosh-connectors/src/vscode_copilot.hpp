#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vosh_core/records.hpp"

namespace vosh_connectors {

// Copilot Chat reads three string members at the top level of VS Code's
// user settings (stable or Insiders). That file is JSON with comments, so
// it is edited as text: only the three values change (or their lines are
// inserted), every comment and trailing comma stays.
class VsCodeCopilotConnector final : public vosh_core::ToolConnector {
 public:
  static constexpr std::string_view ENDPOINT_KEY = "github.copilot.advanced.modelEndpoint";
  static constexpr std::string_view API_KEY_KEY = "github.copilot.advanced.modelApiKey";
  static constexpr std::string_view MODEL_ID_KEY = "github.copilot.advanced.modelId";
  // Errors of the text edit name this pseudo path, not the real file.
  static constexpr std::string_view ERROR_PATH = "<settings.json>";

  // Code/User/settings.json and "Code - Insiders"/User/settings.json under
  // the per-user configuration directory; none without one.
  static std::optional<std::filesystem::path> stable_path();
  static std::optional<std::filesystem::path> insiders_path();
  // sha256_hex of "{ENDPOINT_KEY}={endpoint};{MODEL_ID_KEY}=vosh-auto".
  static std::string managed_block_hash(std::string_view endpoint);
  // The new text of a settings file: the blank-file document for a blank
  // text, else the three members upserted in place.
  static vosh_core::Result<std::string> edit_settings(std::string_view text,
                                                      std::string_view endpoint);

  vosh_core::ToolId id() const override { return vosh_core::ToolId("vscode-copilot"); }
  std::string name() const override { return "VS Code Copilot Chat"; }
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
