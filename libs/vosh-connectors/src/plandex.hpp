#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vosh_core/records.hpp"

namespace vosh_connectors {

// Plandex keeps per-account settings under its home directory. In the one
// account directory's custom-models.json the connector keeps the custom
// provider "vosh" and the custom model "vosh-auto"; the key is read by
// Plandex itself from the variable the provider names.
class PlandexConnector final : public vosh_core::ToolConnector {
 public:
  // PLANDEX_HOME verbatim when set, else ~/.plandex-home-v2; none without either.
  static std::optional<std::filesystem::path> home_dir();
  // The account directory under `home`/accounts: the only subdirectory, or
  // "default" when there is none (or no accounts directory). Several
  // accounts are Other; a listing failure is Io.
  static vosh_core::Result<std::filesystem::path> account_dir(const std::filesystem::path& home);
  // The account directory's custom-models.json; none when the home or the
  // account directory cannot be had.
  static std::optional<std::filesystem::path> config_path();
  // "vosh|{base}|vosh-auto|custom|200000|32000|16000|150000|xml|vosh|vosh-auto".
  static std::string managed_canonical(std::string_view base);

  vosh_core::ToolId id() const override { return vosh_core::ToolId("plandex"); }
  std::string name() const override { return "Plandex"; }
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
