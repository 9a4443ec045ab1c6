#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vosh_core/records.hpp"

namespace vosh_connectors {

// Listed so the tool shows up, but never detected and never wired: the
// tool's OpenAI-compatible settings are not known yet.
class GeminiConnector final : public vosh_core::ToolConnector {
 public:
  static constexpr std::string_view REFUSAL =
      "gemini connector pending \u2014 OpenAI-compat path not yet documented; see "
      "questions/q-gemini-cli-openai-compat-config";

  // $GEMINI_CLI_HOME (when not empty) or the home directory, then
  // ".gemini/settings.json".
  static std::optional<std::filesystem::path> config_path();

  vosh_core::ToolId id() const override { return vosh_core::ToolId("gemini"); }
  std::string name() const override { return "Gemini CLI"; }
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
