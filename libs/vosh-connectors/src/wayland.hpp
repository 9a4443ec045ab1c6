#pragma once

// Wayland: a provider entry in "model.config" of a settings file that holds
// one base64 text of percent-encoded compact JSON.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vosh_core/records.hpp"

namespace vosh_connectors {

class WaylandConnector final : public vosh_core::ToolConnector {
 public:
  // Wayland/config/wayland-config.txt under XDG_CONFIG_HOME when that is an
  // absolute path, else under ~/.config; none without either.
  static std::optional<std::filesystem::path> config_path();
  // The JSON text held by a settings file's text; empty for a blank file.
  static vosh_core::Result<std::string> decode_blob(std::string_view text);
  static std::string encode_blob(std::string_view json_text);
  // The root object of a settings text (blank gives an empty object).
  static vosh_core::Result<nlohmann::json> root_of(std::string_view text);
  static vosh_core::Result<nlohmann::json> read_root(const std::filesystem::path& path);
  // "vosh|openai-compatible|{base}|{models joined by ,}".
  static std::string managed_canonical(std::string_view base,
                                       const std::vector<std::string>& models);
  // VOSH_TEST_WAYLAND_RUNNING "0" or "1" decides; otherwise pgrep does.
  static bool is_wayland_running();
  // Runs the first existing program of `candidates` with "-i wayland";
  // true when it exits 0 with some output. Never fails.
  static bool probe_running(std::span<const std::filesystem::path> candidates);

  vosh_core::ToolId id() const override { return vosh_core::ToolId("wayland"); }
  std::string name() const override { return "Wayland"; }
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
