#pragma once

// Mistral Vibe: a "vosh" element of `[[providers]]`, a "vosh-auto" element
// of `[[models]]` and `active_model` in ~/.vibe/config.toml.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "formats/toml_document.hpp"
#include "vosh_core/records.hpp"

namespace vosh_connectors {

class MistralVibeConnector final : public vosh_core::ToolConnector {
 public:
  vosh_core::ToolId id() const override;
  std::string name() const override;
  std::vector<std::filesystem::path> config_paths() const override;
  vosh_core::Result<std::optional<vosh_core::ToolDescriptor>> detect() const override;
  vosh_core::Result<vosh_core::InstallReceipt> install(
      const vosh_core::ProxyConfig& cfg, vosh_core::ManifestStore& store) const override;
  vosh_core::Result<void> uninstall(const vosh_core::InstallReceipt& receipt,
                                    vosh_core::ManifestStore& store) const override;
  vosh_core::Result<vosh_core::ToolStatus> status(
      const std::optional<vosh_core::InstallReceipt>& receipt) const override;

  static std::optional<std::filesystem::path> config_path();
  // Replaces the first element of the root array of tables `array` whose
  // `match_key` is the string `match_value`, or appends `table`.
  static vosh_core::Result<void> upsert_aot(TomlDocument& doc, const std::string& array,
                                            std::string_view match_key,
                                            std::string_view match_value, const TomlTable& table,
                                            const std::filesystem::path& path);
  static TomlTable vosh_model_table();
  static std::string managed_block_hash(std::string_view base);
};

}  // namespace vosh_connectors
