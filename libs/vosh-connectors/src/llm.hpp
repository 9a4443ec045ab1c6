#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "formats/yaml_writer.hpp"
#include "vosh_core/records.hpp"

namespace vosh_connectors {

// llm gets one "vosh-auto" entry at the end of its extra-models YAML list and
// the member "vosh" (the API key) in its keys.json.
class LlmConnector final : public vosh_core::ToolConnector {
 public:
  // $LLM_USER_PATH (when not empty), else the per-user configuration
  // directory (an absolute XDG_CONFIG_HOME, else ~/.config) joined with
  // "io.datasette.llm".
  static std::optional<std::filesystem::path> config_dir();
  static vosh_core::Result<std::vector<yaml::Value>> read_models(const std::filesystem::path& path);
  static vosh_core::Result<nlohmann::json> parse_keys(std::string_view text);
  static std::optional<std::string> entry_model_id(const yaml::Value& element);
  static yaml::Value vosh_model_entry(std::string_view base);
  static std::string managed_canonical(std::string_view base);

  vosh_core::ToolId id() const override { return vosh_core::ToolId("llm"); }
  std::string name() const override { return "llm"; }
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
