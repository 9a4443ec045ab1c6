#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vosh_core/records.hpp"

namespace vosh_connectors {

// Aider reads its options from ~/.aider.conf.yml and from the environment:
// we own one managed block in the YAML file and one in the login shell's
// start-up file. Both are edited as text.
class AiderConnector final : public vosh_core::ToolConnector {
 public:
  enum class Shell { Zsh, Bash, Fish, Other };

  // The login shell's kind from $SHELL, read on every call.
  static Shell detect_shell();
  static std::optional<std::filesystem::path> yaml_path();
  static std::optional<std::filesystem::path> shell_rc_path(Shell shell);
  static std::string yaml_block(std::string_view base, std::string_view api_key);
  static std::string rc_block(Shell shell, std::string_view base, std::string_view api_key);
  static std::string posix_single_quote(std::string_view value);
  static std::string fish_single_quote(std::string_view value);
  static std::string canonical(std::string_view base);

  vosh_core::ToolId id() const override { return vosh_core::ToolId("aider"); }
  std::string name() const override { return "Aider"; }
  std::vector<std::filesystem::path> config_paths() const override;
  vosh_core::Result<std::optional<vosh_core::ToolDescriptor>> detect() const override;
  vosh_core::Result<vosh_core::InstallReceipt> install(
      const vosh_core::ProxyConfig& cfg, vosh_core::ManifestStore& store) const override;
  vosh_core::Result<void> uninstall(const vosh_core::InstallReceipt& receipt,
                                    vosh_core::ManifestStore& store) const override;
  vosh_core::Result<vosh_core::ToolStatus> status(
      const std::optional<vosh_core::InstallReceipt>& receipt) const override;
  vosh_core::Result<vosh_core::ToolStatus> status_of_written(
      const std::optional<vosh_core::InstallReceipt>& receipt,
      const std::vector<std::filesystem::path>& written) const override;
};

}  // namespace vosh_connectors
