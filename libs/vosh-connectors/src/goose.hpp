#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vosh_core/records.hpp"

namespace vosh_connectors {

// Goose gets a custom provider document of ours (written whole) and its two
// root keys GOOSE_PROVIDER and GOOSE_MODEL in config.yaml, edited as lines.
class GooseConnector final : public vosh_core::ToolConnector {
 public:
  // ~/.config/goose; no environment variable moves it.
  static std::optional<std::filesystem::path> goose_dir();
  static std::optional<std::filesystem::path> provider_json_path();
  static std::string provider_base_url(std::uint16_t port);
  static nlohmann::json provider_json(std::string_view base_url);
  static std::string managed_block_hash(std::string_view base_url);
  // Sets the root key `key` of a YAML text to `value` (already in YAML
  // form), line by line. An anchor of the old value stays on the new one.
  static std::string upsert_yaml_root_key(std::string_view text, std::string_view key,
                                          std::string_view value);

  vosh_core::ToolId id() const override { return vosh_core::ToolId("goose"); }
  std::string name() const override { return "Goose"; }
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
