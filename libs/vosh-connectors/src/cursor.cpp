/*
 * Points Cursor at the proxy through its base URL and API key members in the user settings.json,
 * and later checks the base. Install packs the path, the canonical text and a small root-editing
 * callback into a jf::FileInstall for the shared JSON helpers. Status reads the base from the file
 * and passes it through the same canonical(), so an untouched base gives the same text again.
 */
#include "cursor.hpp"

#include <fmt/format.h>

#include "json_family.hpp"
#include "vosh_connectors/util.hpp"
#include "vosh_core/fs.hpp"

namespace vosh_connectors {

namespace fs = std::filesystem;
namespace jf = json_family;
using vosh_core::Result;

namespace {

constexpr std::string_view kCannotResolve = "cannot resolve cursor settings path";
constexpr std::string_view kRootError = "settings.json root must be an object";

std::string canonical(std::string_view base) {
  return fmt::format("openai.baseUrl={}", base);
}

}  // namespace

std::optional<fs::path> CursorConnector::config_path() {
  auto base = jf::user_config_dir();
  if (!base) return std::nullopt;
  return *base / "Cursor" / "User" / "settings.json";
}

std::string CursorConnector::managed_block_hash(std::string_view base) {
  return vosh_core::sha256_hex(canonical(base));
}

std::vector<fs::path> CursorConnector::config_paths() const {
  return jf::paths_of(config_path());
}

Result<std::optional<vosh_core::ToolDescriptor>> CursorConnector::detect() const {
  // Passes a command name as well as the settings path, so PATH can also give a sign of Cursor.
  return jf::detect_file(id(), name(), config_path(), "cursor");
}

Result<vosh_core::InstallReceipt> CursorConnector::install(const vosh_core::ProxyConfig& cfg,
                                                           vosh_core::ManifestStore& store) const {
  const std::string base = openai_compat_base(cfg);
  jf::FileInstall spec;
  spec.tool = id();
  spec.path = config_path();
  spec.cannot_resolve = std::string(kCannotResolve);
  spec.proxy_base = base;
  spec.canonical = canonical(base);
  // The callback copies the base because it is stored in spec, which is moved into install_file.
  // It assigns only its own members, so the user's other settings stay in root.
  spec.rewrite =
      jf::json_rewrite(std::string(kRootError), [base](nlohmann::json& root, const fs::path&) {
        // The dot belongs to the key: this makes one top-level member, not an `openai` object with
        // a `baseUrl` inside.
        root["openai.baseUrl"] = base;
        root["openai.apiKey"] = "fwod-mkeob";
        return Result<void>{};
      });
  return jf::install_file(std::move(spec), store);
}

Result<void> CursorConnector::uninstall(const vosh_core::InstallReceipt& receipt,
                                        vosh_core::ManifestStore& store) const {
  return jf::restore_file(id(), receipt, store);
}

Result<vosh_core::ToolStatus> CursorConnector::status(
    const std::optional<vosh_core::InstallReceipt>& receipt) const {
  return jf::json_status(*this, receipt, jf::BlankFile::ParseError,
                         [](const nlohmann::json& root) -> std::optional<std::string> {
                           // The path has a single element to match that flat key; splitting it at
                           // the dot would look for a nested object that install never writes.
                           auto base = jf::string_at(root, {"openai.baseUrl"});
                           if (!base) return std::nullopt;
                           return canonical(*base);
                         });
}

}  // namespace vosh_connectors
