/*
 * Keeps one model entry for the proxy in the `models` array of Continue's config.json and later
 * checks its base. The entry is known by its title alone: is_own_entry picks the element for
 * install to update and for status to read. Install passes the canonical text and a root-editing
 * callback to the shared JSON helpers, and status rebuilds that text from the base it finds. The
 * canonical format and the title test must therefore stay in step between the two.
 */
#include "continue_.hpp"

#include <fmt/format.h>

#include "json_family.hpp"
#include "vosh_connectors/util.hpp"
#include "vosh_core/fs.hpp"
#include "vosh_core/paths.hpp"

namespace vosh_connectors {

namespace fs = std::filesystem;
namespace jf = json_family;
using nlohmann::json;
using vosh_core::Result;

namespace {

constexpr std::string_view kCannotResolve = "cannot resolve continue config path";
constexpr std::string_view kRootError = "continue config root must be an object";
constexpr std::string_view kModelsError = "continue `models` must be an array";
constexpr std::string_view kTitle = "Vosh";
constexpr std::string_view kModel = "vosh-auto";

std::string canonical(std::string_view base) {
  return fmt::format("title={};apiBase={};model={}", kTitle, base, kModel);
}

// The title must match exactly, so "vosh" is not ours, while a user's own entry titled "Vosh" is
// taken as ours. The type tests come first because get_ref throws when the value is not a string.
bool is_own_entry(const json& element) {
  if (!element.is_object()) return false;
  auto it = element.find("title");
  return it != element.end() && it->is_string() && it->get_ref<const std::string&>() == kTitle;
}

}  // namespace

std::optional<fs::path> ContinueConnector::config_path() {
  auto home = vosh_core::home_dir();
  if (!home) return std::nullopt;
  return *home / ".continue" / "config.json";
}

std::string ContinueConnector::managed_block_hash(std::string_view base) {
  return vosh_core::sha256_hex(canonical(base));
}

std::vector<fs::path> ContinueConnector::config_paths() const {
  return jf::paths_of(config_path());
}

Result<std::optional<vosh_core::ToolDescriptor>> ContinueConnector::detect() const {
  return jf::detect_file(id(), name(), config_path(), "");
}

Result<vosh_core::InstallReceipt> ContinueConnector::install(
    const vosh_core::ProxyConfig& cfg, vosh_core::ManifestStore& store) const {
  const std::string base = openai_compat_base(cfg);
  jf::FileInstall spec;
  spec.tool = id();
  spec.path = config_path();
  spec.cannot_resolve = std::string(kCannotResolve);
  spec.proxy_base = base;
  spec.canonical = canonical(base);
  spec.rewrite = jf::json_rewrite(
      std::string(kRootError), [base](json& root, const fs::path& path) -> Result<void> {
        // A `models` member of another type stops the rewrite with kModelsError. The result refers
        // into root, so the upsert below edits the document itself.
        VOSH_TRY(models, jf::ensure_array(root, "models", path, kModelsError));
        json entry = {{"apiBase", base},
                      {"apiKey", "fwod-mkeob"},
                      {"model", kModel},
                      {"provider", "openai"},
                      {"title", kTitle}};
        // Matching by title lets a repeated install find the earlier entry even when the base has
        // changed since.
        jf::upsert_element(*models, is_own_entry, std::move(entry));
        return {};
      });
  return jf::install_file(std::move(spec), store);
}

Result<void> ContinueConnector::uninstall(const vosh_core::InstallReceipt& receipt,
                                          vosh_core::ManifestStore& store) const {
  return jf::restore_file(id(), receipt, store);
}

Result<vosh_core::ToolStatus> ContinueConnector::status(
    const std::optional<vosh_core::InstallReceipt>& receipt) const {
  return jf::json_status(*this, receipt, jf::BlankFile::ParseError,
                         [](const json& root) -> std::optional<std::string> {
                           // The parsed root can be any JSON value, so its type is tested before
                           // the member lookup.
                           if (!root.is_object()) return std::nullopt;
                           auto models = root.find("models");
                           if (models == root.end() || !models->is_array()) return std::nullopt;
                           // The first entry with our title decides; later duplicates are not
                           // looked at.
                           for (const json& element : *models) {
                             if (!is_own_entry(element)) continue;
                             // A Vosh entry without a usable base is ours but broken: drifted,
                             // not gone.
                             auto base = element.find("apiBase");
                             // An unusable base gives title=Vosh;apiBase=;model=vosh-auto, which
                             // cannot equal the text for a non-empty base.
                             const bool usable = base != element.end() && base->is_string();
                             return canonical(usable ? base->get<std::string>() : std::string());
                           }
                           // Reached only when no element has our title, so there is no block to
                           // compare.
                           return std::nullopt;
                         });
}

}  // namespace vosh_connectors
