#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vosh_core/records.hpp"

namespace vosh_connectors {

// The hosted service's API host, probed when the upstream base names none.
inline constexpr std::string_view DEFAULT_PROBE_HOST = "api.vosh.ai";
inline constexpr std::uint16_t PROBE_PORT = 443;
inline constexpr std::chrono::milliseconds PROBE_LIMIT{1500};

// VOSH_SKIP_UPSTREAM_PROBE is "1", or "true" in any ASCII case (and valid UTF-8).
bool upstream_probe_skipped();

// The host part of an upstream base: white space trimmed, a lower-case
// "https://" or "http://" dropped, cut at the first "/" and then at the
// first ":"; DEFAULT_PROBE_HOST when nothing is left.
std::string probe_host_of(std::string_view upstream_base);

// Resolves `host` and tries each address in order with `limit` for the
// lookup and for each connection; the first connection made is closed at
// once. None reachable: Other with the refusal text naming host and port.
vosh_core::Result<void> probe_reachable(const std::string& host, std::uint16_t port,
                                        std::chrono::milliseconds limit = PROBE_LIMIT);

// Claude Code talks to the hosted service's Anthropic-compatible base
// directly: two entries of `env` in ~/.claude/settings.json carry the base
// and the API key.
class ClaudeCodeConnector final : public vosh_core::ToolConnector {
 public:
  // ~/.claude/settings.json; none without a home directory.
  static std::optional<std::filesystem::path> config_path();
  // sha256_hex of "env.ANTHROPIC_BASE_URL={base}".
  static std::string managed_block_hash(std::string_view base);

  // install with the reachability probe aimed at `probe_port` of the
  // upstream host (443 in production).
  vosh_core::Result<vosh_core::InstallReceipt> install_probing(const vosh_core::ProxyConfig& cfg,
                                                               vosh_core::ManifestStore& store,
                                                               std::uint16_t probe_port) const;

  vosh_core::ToolId id() const override { return vosh_core::ToolId("claude-code"); }
  std::string name() const override { return "Claude Code"; }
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
