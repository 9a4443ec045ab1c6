#include "vscode_copilot.hpp"

#include <fmt/format.h>

#include "formats/jsonc.hpp"
#include "json_family.hpp"
#include "vosh_connectors/lifecycle.hpp"
#include "vosh_connectors/util.hpp"
#include "vosh_core/fs.hpp"

namespace vosh_connectors {

namespace fs = std::filesystem;
namespace jf = json_family;
using vosh_core::Result;

namespace {

constexpr std::string_view kCannotResolve = "cannot resolve vscode settings path";
constexpr std::string_view kPlaceholderKey = "fwod-mkeob";
constexpr std::string_view kModelId = "vosh-auto";

std::optional<fs::path> under_config(std::string_view dir) {
  auto base = jf::user_config_dir();
  if (!base) return std::nullopt;
  return *base / dir / "User" / "settings.json";
}

std::string canonical(std::string_view endpoint) {
  return fmt::format("{}={};{}={}", VsCodeCopilotConnector::ENDPOINT_KEY, endpoint,
                     VsCodeCopilotConnector::MODEL_ID_KEY, kModelId);
}

}  // namespace

std::optional<fs::path> VsCodeCopilotConnector::stable_path() {
  return under_config("Code");
}

std::optional<fs::path> VsCodeCopilotConnector::insiders_path() {
  return under_config("Code - Insiders");
}

std::string VsCodeCopilotConnector::managed_block_hash(std::string_view endpoint) {
  return vosh_core::sha256_hex(canonical(endpoint));
}

Result<std::string> VsCodeCopilotConnector::edit_settings(std::string_view text,
                                                          std::string_view endpoint) {
  if (trim_unicode_space(text).empty()) {
    return fmt::format("{{\n  \"{}\": \"{}\",\n  \"{}\": \"{}\",\n  \"{}\": \"{}\"\n}}\n",
                       ENDPOINT_KEY, endpoint, API_KEY_KEY, kPlaceholderKey, MODEL_ID_KEY,
                       kModelId);
  }
  VOSH_TRY(a, jsonc::upsert_string_key(text, ENDPOINT_KEY, endpoint, ERROR_PATH));
  VOSH_TRY(b, jsonc::upsert_string_key(a, API_KEY_KEY, kPlaceholderKey, ERROR_PATH));
  return jsonc::upsert_string_key(b, MODEL_ID_KEY, kModelId, ERROR_PATH);
}

std::vector<fs::path> VsCodeCopilotConnector::config_paths() const {
  std::vector<fs::path> out;
  for (auto p : {stable_path(), insiders_path()}) {
    if (p) out.push_back(std::move(*p));
  }
  return out;
}

Result<std::optional<vosh_core::ToolDescriptor>> VsCodeCopilotConnector::detect() const {
  for (const fs::path& path : config_paths()) {
    if (!path_exists(path)) continue;
    VOSH_TRY(text, read_or_empty(path));
    // Any mention counts, a comment or a value too: the extension's own
    // settings all share this prefix.
    if (text.find("github.copilot") == std::string::npos) continue;
    return vosh_core::ToolDescriptor{id(), name(), std::nullopt, path, {}};
  }
  return std::nullopt;
}

Result<vosh_core::InstallReceipt> VsCodeCopilotConnector::install(
    const vosh_core::ProxyConfig& cfg, vosh_core::ManifestStore& store) const {
  const auto stable = stable_path();
  const auto insiders = insiders_path();
  std::optional<fs::path> chosen = stable;
  if (!(stable && path_exists(*stable)) && insiders && path_exists(*insiders)) chosen = insiders;
  if (!chosen) chosen = insiders;

  const std::string endpoint = openai_compat_base(cfg);
  jf::FileInstall spec;
  spec.tool = id();
  spec.path = chosen;
  spec.cannot_resolve = std::string(kCannotResolve);
  spec.proxy_base = endpoint;
  spec.canonical = canonical(endpoint);
  spec.rewrite = [endpoint](const fs::path&, const std::string& text) {
    return edit_settings(text, endpoint);
  };
  return jf::install_file(std::move(spec), store);
}

Result<void> VsCodeCopilotConnector::uninstall(const vosh_core::InstallReceipt& receipt,
                                               vosh_core::ManifestStore& store) const {
  return jf::restore_file(id(), receipt, store);
}

Result<vosh_core::ToolStatus> VsCodeCopilotConnector::status(
    const std::optional<vosh_core::InstallReceipt>& receipt) const {
  if (!receipt) return status_without_receipt(*this);
  if (!path_exists(receipt->config_path)) return vosh_core::ToolStatus::Disconnected;
  VOSH_TRY(text, read_or_empty(receipt->config_path));
  // Read as text only: a file the JSON reader would refuse still has a status.
  const auto pos = jsonc::find_key_position(text, ENDPOINT_KEY);
  if (!pos) return vosh_core::ToolStatus::Disconnected;
  const auto value = jsonc::read_string_value(text, *pos, ENDPOINT_KEY);
  if (!value) return vosh_core::ToolStatus::Disconnected;
  return compare_hash(canonical(*value), *receipt);
}

}  // namespace vosh_connectors
