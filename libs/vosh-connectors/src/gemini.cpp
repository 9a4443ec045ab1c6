/*
 * Resolves where the Gemini CLI settings file belongs and turns down requests to wire it.
 * config_paths passes on what config_path finds, detect reports no tool, and install and uninstall
 * fail with the same refusal text. No method here reads or writes a file.
 */
#include "gemini.hpp"

#include <cstdlib>

#include "vosh_core/paths.hpp"

namespace vosh_connectors {

namespace fs = std::filesystem;
using vosh_core::fail;
using vosh_core::Result;
using vosh_core::ToolStatus;
using vosh_core::VoshError;

std::optional<fs::path> GeminiConnector::config_path() {
  // An empty value counts as unset: it would name a path relative to the
  // daemon's working directory.
  const char* env = std::getenv("GEMINI_CLI_HOME");
  std::optional<fs::path> base;
  if (env != nullptr && *env != '\0') {
    base = fs::path(env);
  } else {
    base = vosh_core::home_dir();
  }
  // Neither the variable nor a home directory gave a base; config_paths then returns an empty
  // list.
  if (!base) return std::nullopt;
  return *base / ".gemini" / "settings.json";
}

std::vector<fs::path> GeminiConnector::config_paths() const {
  auto path = config_path();
  if (!path) return {};
  return {*path};
}

Result<std::optional<vosh_core::ToolDescriptor>> GeminiConnector::detect() const {
  return std::optional<vosh_core::ToolDescriptor>();
}

Result<vosh_core::InstallReceipt> GeminiConnector::install(const vosh_core::ProxyConfig&,
                                                           vosh_core::ManifestStore&) const {
  return fail(VoshError::other(std::string(REFUSAL)));
}

Result<void> GeminiConnector::uninstall(const vosh_core::InstallReceipt&,
                                        vosh_core::ManifestStore&) const {
  return fail(VoshError::other(std::string(REFUSAL)));
}

// Judged from the receipt alone: with one the answer is Disconnected, without one Orphaned, so
// Routed is never reported.
Result<ToolStatus> GeminiConnector::status(
    const std::optional<vosh_core::InstallReceipt>& receipt) const {
  return receipt ? ToolStatus::Disconnected : ToolStatus::Orphaned;
}

}  // namespace vosh_connectors
