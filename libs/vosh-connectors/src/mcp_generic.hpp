#pragma once

// MCP Generic: a "vosh-router" server pointing at the hosted service's MCP
// endpoint, in the settings file of every known MCP client found.

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "vosh_core/records.hpp"

namespace vosh_connectors {

struct ClientDef {
  std::string_view label;
  std::string_view servers_key;
};

// The known clients, in table order; their paths are in client_paths().
inline constexpr std::array<ClientDef, 4> MCP_CLIENTS{{
    {"Claude Desktop", "mcpServers"},
    {"Zed", "context_servers"},
    {"Cursor", "mcpServers"},
    {"ChatGPT MCP", "mcpServers"},
}};

class McpGenericConnector final : public vosh_core::ToolConnector {
 public:
  // Each client's file under the home directory, in table order; none
  // without a home directory.
  static std::array<std::optional<std::filesystem::path>, 4> client_paths();
  // The clients whose file exists now, in table order.
  static std::vector<std::pair<std::filesystem::path, const ClientDef*>> existing_clients();
  // sha256_hex of "vosh-router.url={url}".
  static std::string managed_block_hash(std::string_view url);

  vosh_core::ToolId id() const override { return vosh_core::ToolId("mcp-generic"); }
  std::string name() const override { return "MCP Generic"; }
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
