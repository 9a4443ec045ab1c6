/*
 * Points Droid at the proxy by keeping one entry in the "customModels" array of its settings file.
 * Installing packs the path, the messages and a JSON-editing callback into a FileInstall for the
 * shared json_family code, which also handles restoring. One canonical text ties the steps
 * together: install puts it in the spec, managed_block_hash hashes it, and status rebuilds it from
 * what the file holds now.
 */
#include "droid.hpp"

#include <fmt/format.h>

#include "json_family.hpp"
#include "vosh_connectors/lifecycle.hpp"
#include "vosh_connectors/util.hpp"
#include "vosh_core/fs.hpp"
#include "vosh_core/paths.hpp"

namespace vosh_connectors {

namespace fs = std::filesystem;
namespace jf = json_family;
using nlohmann::json;
using vosh_core::Result;

namespace {

constexpr std::string_view kCannotResolve = "cannot resolve home directory";
constexpr std::string_view kRootError = "settings.json root must be an object";
constexpr std::string_view kModelsError = "`customModels` must be an array";
// Serves both as the model name written and as the mark is_own_entry looks for, so if this value
// changes, entries already in users' files are no longer recognised.
constexpr std::string_view kModel = "vosh-auto";
constexpr std::string_view kProvider = "generic-chat-completion-api";

// The exact text matters because it is the input of the hash: another separator or order gives a
// different hash for the same base.
std::string canonical(std::string_view base) {
  return fmt::format("customModels[{}].baseUrl={};provider={};model={}", kModel, base, kProvider,
                     kModel);
}

bool is_own_entry(const json& element) {
  if (!element.is_object()) return false;
  auto it = element.find("model");
  // get_ref throws when the value is not a string, so is_string must come first. Elements of other
  // shapes in the array simply do not match.
  return it != element.end() && it->is_string() && it->get_ref<const std::string&>() == kModel;
}

}  // namespace

std::optional<fs::path> DroidConnector::config_path() {
  auto home = vosh_core::home_dir();
  if (!home) return std::nullopt;
  return *home / ".factory" / "settings.json";
}

std::string DroidConnector::managed_block_hash(std::string_view base) {
  return vosh_core::sha256_hex(canonical(base));
}

std::vector<fs::path> DroidConnector::config_paths() const {
  return jf::paths_of(config_path());
}

Result<std::optional<vosh_core::ToolDescriptor>> DroidConnector::detect() const {
  auto file = config_path();
  if (!file) return std::nullopt;
  // The tool's directory alone is enough: Droid makes it before any settings.
  if (path_exists(file->parent_path()))
    return vosh_core::ToolDescriptor{id(), name(), std::nullopt, *file, {}};
  return jf::detect_file(id(), name(), file, "droid");
}

Result<vosh_core::InstallReceipt> DroidConnector::install(const vosh_core::ProxyConfig& cfg,
                                                          vosh_core::ManifestStore& store) const {
  // Feeds proxy_base, the canonical text and the entry itself; if they differed, status would
  // rebuild another text than the one given to install_file.
  const std::string base = openai_compat_base(cfg);
  jf::FileInstall spec;
  spec.tool = id();
  spec.path = config_path();
  spec.cannot_resolve = std::string(kCannotResolve);
  spec.proxy_base = base;
  spec.canonical = canonical(base);
  spec.rewrite = jf::json_rewrite(
      std::string(kRootError), [base](json& root, const fs::path& path) -> Result<void> {
        VOSH_TRY(models, jf::ensure_array(root, "customModels", path, kModelsError));
        // The key is the literal text "${VOSH_API_KEY}"; nothing here expands it, so the callback
        // never handles the key's value.
        json entry = {{"model", std::string(kModel)},
                      {"displayName", "Vosh (Stirrow)"},
                      {"baseUrl", base},
                      {"apiKey", "${VOSH_API_KEY}"},
                      {"provider", std::string(kProvider)},
                      {"maxOutputTokens", 16384}};
        jf::upsert_element(*models, is_own_entry, std::move(entry));
        return {};
      });
  return jf::install_file(std::move(spec), store);
}

Result<void> DroidConnector::uninstall(const vosh_core::InstallReceipt& receipt,
                                       vosh_core::ManifestStore& store) const {
  return jf::restore_file(id(), receipt, store);
}

Result<vosh_core::ToolStatus> DroidConnector::status(
    const std::optional<vosh_core::InstallReceipt>& receipt) const {
  return jf::json_status(*this, receipt, jf::BlankFile::Disconnected,
                         [](const json& root) -> std::optional<std::string> {
                           if (!root.is_object()) return std::nullopt;
                           auto models = root.find("customModels");
                           if (models == root.end() || !models->is_array()) return std::nullopt;
                           for (const json& element : *models) {
                             if (!is_own_entry(element)) continue;
                             auto base = element.find("baseUrl");
                             // The first entry with our model name decides: without a string
                             // baseUrl it ends the search, and later duplicates are not looked at.
                             if (base == element.end() || !base->is_string()) return std::nullopt;
                             return canonical(base->get<std::string>());
                           }
                           return std::nullopt;
                         });
}

}  // namespace vosh_connectors
