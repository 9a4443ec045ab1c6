#pragma once

// Tabby: the `[model.<role>.http]` tables of the chat, completion and
// embedding roles in Tabby's config.toml.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "formats/toml_document.hpp"
#include "vosh_core/records.hpp"

namespace vosh_connectors {

class TabbyConnector final : public vosh_core::ToolConnector {
 public:
  // (role, kind) in the order they are written and hashed.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> TABBY_ROLES{{
      {"chat", "openai/chat"},
      {"completion", "openai/completion"},
      {"embedding", "openai/embedding"},
  }};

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

  // $TABBY_ROOT/config.toml when that is set and not empty, else
  // ~/.tabby/config.toml.
  static std::optional<std::filesystem::path> config_path();
  static vosh_core::Result<TomlDocument> read_doc(const std::filesystem::path& path);
  // "role|kind|endpoint|vosh-auto" per role, joined by "\n".
  static std::string managed_canonical(std::string_view endpoint);
};

}  // namespace vosh_connectors
