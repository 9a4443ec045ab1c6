#pragma once

// Codex CLI: a `model_providers.vosh` table in ~/.codex/config.toml and a
// profile file of our own, ~/.codex/vosh.config.toml, beside it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "formats/toml_document.hpp"
#include "vosh_core/records.hpp"

namespace vosh_connectors {

class CodexConnector final : public vosh_core::ToolConnector {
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
};

namespace codex {

inline constexpr std::string_view PROFILE_HEADER =
    "# Vosh profile for Codex. Pairs the [model_providers.vosh] entry in config.toml\n"
    "# with a default model so you can run:  codex --profile vosh\n"
    "# Managed by Vosh (vosh add/remove codex); changes here are reset on reconnect.\n"
    "\n";

std::optional<std::filesystem::path> config_path();
std::optional<std::filesystem::path> profile_path();

// Adds or refreshes `model_providers.vosh` and drops a leftover
// `profiles.vosh`. `path` names the file in error messages.
vosh_core::Result<void> write_provider_block(TomlDocument& doc, std::string_view base_url,
                                             const std::filesystem::path& path);
std::string profile_block_string();
std::string profile_file_contents();
// The canonical text whose hash proves the wiring for `base_url`.
std::string managed_block_string(std::string_view base_url);

}  // namespace codex

}  // namespace vosh_connectors
