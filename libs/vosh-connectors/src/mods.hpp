#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "formats/yaml_writer.hpp"
#include "vosh_core/records.hpp"

namespace vosh_connectors {

// mods reads its APIs from mods.yml; we own the entry "vosh" of the root
// mapping "apis". The file is parsed and written back whole.
class ModsConnector final : public vosh_core::ToolConnector {
 public:
  // xdg_config_base()/mods/mods.yml.
  static std::optional<std::filesystem::path> config_path();
  static std::string managed_canonical(std::string_view base);
  // The file's root mapping; a missing, blank or null file reads as an empty
  // mapping.
  static vosh_core::Result<yaml::Value> read_root(const std::filesystem::path& path);

  vosh_core::ToolId id() const override { return vosh_core::ToolId("mods"); }
  std::string name() const override { return "Mods"; }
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
