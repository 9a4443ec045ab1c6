/*
 * Points the Roo Code extension at the proxy by setting three members of VS Code's user settings.
 * Detection requires that the settings already name the extension, while install goes through the
 * shared json_family file install without asking detect first. Install records a canonical string
 * for the base URL, and status rebuilds it from the file for comparison. The extension's storage
 * directory serves for the version and for snapshots.
 */
#include "roo_code.hpp"

#include <fmt/format.h>

#include "json_family.hpp"
#include "vosh_connectors/lifecycle.hpp"
#include "vosh_connectors/util.hpp"
#include "vosh_core/fs.hpp"
#include "vosh_core/json.hpp"

namespace vosh_connectors {

namespace fs = std::filesystem;
namespace jf = json_family;
using vosh_core::Result;

namespace {

constexpr std::string_view kCannotResolve = "cannot resolve vscode settings path";
constexpr std::string_view kRootError = "settings.json root must be an object";
// The dot belongs to the key: "roo-cline.openAiBaseUrl" is a single member of the root object, not
// a member nested inside "roo-cline".
constexpr std::string_view kKeyPrefix = "roo-cline.";

// The provider part is fixed text, so the string varies with the base URL alone. Install and
// status must share it, or an untouched file would no longer match its receipt.
std::string canonical(std::string_view base) {
  return fmt::format("roo-cline.apiProvider=openai-compatible;roo-cline.openAiBaseUrl={}", base);
}

// The root check matters because items() also walks arrays, whose keys are just positions.
// Settings holding nothing but "editor.fontSize" give false.
bool names_roo_setting(const nlohmann::json& root) {
  if (!root.is_object()) return false;
  for (const auto& [key, value] : root.items()) {
    if (key.starts_with(kKeyPrefix)) return true;
  }
  return false;
}

// The extension's version from its storage directory; any failure on the
// way is simply no version.
std::optional<std::string> storage_version(const fs::path& dir) {
  auto text = read_or_empty(dir / "package.json");
  if (!text) return std::nullopt;
  auto doc = vosh_core::parse_json(*text);
  if (!doc) return std::nullopt;
  return jf::string_at(*doc, {"version"});
}

}  // namespace

std::optional<fs::path> RooCodeConnector::config_path() {
  auto base = jf::user_config_dir();
  if (!base) return std::nullopt;
  return *base / "Code" / "User" / "settings.json";
}

std::optional<fs::path> RooCodeConnector::global_storage_dir() {
  auto base = jf::user_config_dir();
  if (!base) return std::nullopt;
  return *base / "Code" / "User" / "globalStorage" / "rooveterinaryinc.roo-cline";
}

std::string RooCodeConnector::managed_block_hash(std::string_view base) {
  return vosh_core::sha256_hex(canonical(base));
}

std::vector<fs::path> RooCodeConnector::config_paths() const {
  // Both paths hang on the same configuration directory, so they are found or missing together.
  auto settings = config_path();
  auto storage = global_storage_dir();
  if (!settings || !storage) return {};
  // The storage directory is never written; it is listed so a batch's
  // preflight copy keeps the extension's own state as well.
  return {*settings, *storage};
}

Result<std::optional<vosh_core::ToolDescriptor>> RooCodeConnector::detect() const {
  const auto settings = config_path();
  // Missing, blank or unparsable settings, and settings without a matching key, all mean that the
  // tool is not found. A failed read is different: it is returned as an error.
  if (!settings || !path_exists(*settings)) return std::nullopt;
  VOSH_TRY(text, read_or_empty(*settings));
  if (trim_unicode_space(text).empty()) return std::nullopt;
  auto doc = vosh_core::parse_json(text);
  if (!doc || !names_roo_setting(*doc)) return std::nullopt;

  vosh_core::ToolDescriptor d{id(), name(), std::nullopt, *settings, {}};
  if (auto storage = global_storage_dir()) {
    // The directory is listed only if it exists. The version is optional, so a missing
    // package.json does not undo the detection.
    if (path_exists(*storage)) d.extra_paths.push_back(*storage);
    d.version = storage_version(*storage);
  }
  return d;
}

Result<vosh_core::InstallReceipt> RooCodeConnector::install(const vosh_core::ProxyConfig& cfg,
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
        root["roo-cline.apiProvider"] = "openai-compatible";
        root["roo-cline.openAiBaseUrl"] = base;
        root["roo-cline.openAiApiKey"] = "fwod-mkeob";
        return Result<void>{};
      });
  return jf::install_file(std::move(spec), store);
}

Result<void> RooCodeConnector::uninstall(const vosh_core::InstallReceipt& receipt,
                                         vosh_core::ManifestStore& store) const {
  return jf::restore_file(id(), receipt, store);
}

Result<vosh_core::ToolStatus> RooCodeConnector::status(
    const std::optional<vosh_core::InstallReceipt>& receipt) const {
  return jf::json_status(*this, receipt, jf::BlankFile::Disconnected,
                         [](const nlohmann::json& root) -> std::optional<std::string> {
                           // The path has one segment, which holds the whole dotted key; splitting
                           // it at the dot would look for a nested object. Without a base URL
                           // there is no string to compare.
                           auto base = jf::string_at(root, {"roo-cline.openAiBaseUrl"});
                           if (!base) return std::nullopt;
                           return canonical(*base);
                         });
}

}  // namespace vosh_connectors
