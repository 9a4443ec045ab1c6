/*
 * Declares the connector that routes OpenHands through the proxy; the overrides serve the
 * ToolConnector interface, and the two static functions locate and parse the config file for them.
 */
#pragma once

// OpenHands: three keys of the `[llm]` table in ~/.openhands/config.toml.

#include <filesystem>
#include <optional>
#include <string>

#include "formats/toml_document.hpp"
#include "vosh_core/records.hpp"

namespace vosh_connectors {

class OpenHandsConnector final : public vosh_core::ToolConnector {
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
  // Reads the file afresh on each call and returns a separate document, so edits to it reach the
  // disk just when its rendered text is written.
  static vosh_core::Result<TomlDocument> read_doc(const std::filesystem::path& path);
};

}  // namespace vosh_connectors
