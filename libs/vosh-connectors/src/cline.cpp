/*
 * Connects Cline to the proxy by setting dotted members in VS Code's user settings.json, and later
 * checks that the base is still there. Install turns the proxy base into a jf::FileInstall, with a
 * callback that edits the parsed root, and leaves the file work to the shared JSON helpers. Status
 * reads the base back from the file and rebuilds the text that install handed over, so both sides
 * must go through canonical(). The connector holds no state of its own.
 */
#include "cline.hpp"

#include <fmt/format.h>

#include "json_family.hpp"
#include "vosh_connectors/util.hpp"
#include "vosh_core/fs.hpp"

namespace vosh_connectors {

namespace fs = std::filesystem;
namespace jf = json_family;
using vosh_core::Result;

namespace {

constexpr std::string_view kCannotResolve = "cannot resolve vscode settings path";
constexpr std::string_view kRootError = "settings.json root must be an object";

std::string canonical(std::string_view base) {
  return fmt::format(
      "cline.apiProvider=openai;cline.openAiBaseUrl={};cline.openAiModelId=vosh-auto", base);
}

}  // namespace

std::optional<fs::path> ClineConnector::config_path() {
  auto base = jf::user_config_dir();
  if (!base) return std::nullopt;
  return *base / "Code" / "User" / "settings.json";
}

std::string ClineConnector::managed_block_hash(std::string_view base) {
  return vosh_core::sha256_hex(canonical(base));
}

std::vector<fs::path> ClineConnector::config_paths() const {
  return jf::paths_of(config_path());
}

Result<std::optional<vosh_core::ToolDescriptor>> ClineConnector::detect() const {
  // Cline keeps no file of its own to look for: a VS Code settings file is
  // the only sign, and nothing is on PATH.
  return jf::detect_file(id(), name(), config_path(), "");
}

Result<vosh_core::InstallReceipt> ClineConnector::install(const vosh_core::ProxyConfig& cfg,
                                                          vosh_core::ManifestStore& store) const {
  const std::string base = openai_compat_base(cfg);
  jf::FileInstall spec;
  spec.tool = id();
  spec.path = config_path();
  spec.cannot_resolve = std::string(kCannotResolve);
  spec.proxy_base = base;
  spec.canonical = canonical(base);
  spec.rewrite =
      jf::json_rewrite(std::string(kRootError), [base](nlohmann::json& root, const fs::path&) {
        // Each name is one flat key with a dot in it, not a path into nested objects; status looks
        // the base up the same way, as a path of one element.
        root["cline.apiProvider"] = "openai";
        root["cline.openAiBaseUrl"] = base;
        root["cline.openAiApiKey"] = "fwod-mkeob";
        root["cline.openAiModelId"] = "vosh-auto";
        return Result<void>{};
      });
  return jf::install_file(std::move(spec), store);
}

Result<void> ClineConnector::uninstall(const vosh_core::InstallReceipt& receipt,
                                       vosh_core::ManifestStore& store) const {
  return jf::restore_file(id(), receipt, store);
}

Result<vosh_core::ToolStatus> ClineConnector::status(
    const std::optional<vosh_core::InstallReceipt>& receipt) const {
  return jf::json_status(*this, receipt, jf::BlankFile::ParseError,
                         [](const nlohmann::json& root) -> std::optional<std::string> {
                           auto base = jf::string_at(root, {"cline.openAiBaseUrl"});
                           // No base means no block to compare, which is kept apart from a block
                           // whose base has changed.
                           if (!base) return std::nullopt;
                           return canonical(*base);
                         });
}

}  // namespace vosh_connectors
