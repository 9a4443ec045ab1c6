/*
 * Routes Mistral Vibe through the proxy by upserting a provider and a model into its TOML config
 * and making that model the active one. Install gives run_install a single producer that parses
 * the current file, applies the three edits in memory and renders the whole document, so a failing
 * edit yields an error instead of partial text. Status finds the provider again and hashes its
 * base address the same way install described it. Uninstall leaves the restoring of the file to
 * the manifest store.
 */
#include "mistral_vibe.hpp"

#include <fmt/format.h>

#include "vosh_connectors/lifecycle.hpp"
#include "vosh_connectors/util.hpp"
#include "vosh_core/fs.hpp"
#include "vosh_core/paths.hpp"

namespace vosh_connectors {

namespace fs = std::filesystem;
using vosh_core::fail;
using vosh_core::InstallReceipt;
using vosh_core::Result;
using vosh_core::ToolStatus;
using vosh_core::VoshError;

namespace {

constexpr std::string_view TOOL_ID = "mistral-vibe";
constexpr std::string_view DISPLAY_NAME = "Mistral Vibe";
constexpr std::string_view NO_HOME = "cannot resolve home directory";
// Ties the pieces together: it is the provider's name, the model's reference to that provider, and
// the key by which install and status find the element. With another value, elements written
// earlier would no longer be found.
constexpr std::string_view PROVIDER_NAME = "vosh";
constexpr std::string_view MODEL_ALIAS = "vosh-auto";

const TomlPath PROVIDERS{"providers"};

// Names an environment variable for the API key instead of holding the key, so the key is not
// written into this table.
TomlTable provider_table(const std::string& base) {
  return TomlTable{{
      {"name", std::string(PROVIDER_NAME)},
      {"api_base", base},
      {"api_style", std::string("openai")},
      {"backend", std::string("generic")},
      {"api_key_env_var", std::string("VOSH_API_KEY")},
  }};
}

// For base B this gives "provider.vosh.api_base=B;model=vosh-auto;active=vosh-auto". Install puts
// this text in its plan and managed_block_hash hashes it, so a change of format would make
// existing receipts look drifted.
std::string canonical_text(std::string_view base) {
  return fmt::format("provider.{}.api_base={};model={};active={}", PROVIDER_NAME, base, MODEL_ALIAS,
                     MODEL_ALIAS);
}

// Returns the index of the first match. An element without the key, or with a value that isn't a
// string, compares unequal and is passed over.
std::optional<std::size_t> find_element(const TomlDocument& doc, const TomlPath& array,
                                        std::string_view key, std::string_view value) {
  std::size_t n = doc.element_count(array);
  for (std::size_t i = 0; i < n; ++i) {
    if (doc.element_string(array, i, key) == value) return i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> MistralVibeConnector::config_path() {
  auto home = vosh_core::home_dir();
  if (!home) return std::nullopt;
  return *home / ".vibe" / "config.toml";
}

Result<void> MistralVibeConnector::upsert_aot(TomlDocument& doc, const std::string& array,
                                              std::string_view match_key,
                                              std::string_view match_value, const TomlTable& table,
                                              const fs::path& path) {
  const TomlPath at{array};
  TomlKind k = doc.kind(at);
  // A newly inserted array has no elements, so the search below finds nothing and the table is
  // appended. Any other kind, such as `providers = "x"`, is refused rather than overwritten.
  if (k == TomlKind::Absent) {
    VOSH_TRY_VOID(doc.insert_array_of_tables(at));
  } else if (k != TomlKind::ArrayOfTables) {
    return fail(VoshError::config_parse(
        path, fmt::format("`{}` must be an array of tables ([[{}]])", array, array)));
  }
  // Replacing in place keeps the element's position and prevents a second copy on reinstall; the
  // whole element is replaced, so extra keys added to it by hand are not carried over.
  if (auto i = find_element(doc, at, match_key, match_value))
    return doc.replace_element(at, *i, table);
  return doc.append_element(at, table);
}

// The provider value must equal the name in provider_table, as that is how the model refers to its
// provider.
TomlTable MistralVibeConnector::vosh_model_table() {
  return TomlTable{{
      {"name", std::string(MODEL_ALIAS)},
      {"provider", std::string(PROVIDER_NAME)},
      {"alias", std::string(MODEL_ALIAS)},
  }};
}

std::string MistralVibeConnector::managed_block_hash(std::string_view base) {
  return vosh_core::sha256_hex(canonical_text(base));
}

vosh_core::ToolId MistralVibeConnector::id() const {
  return vosh_core::ToolId(std::string(TOOL_ID));
}

std::string MistralVibeConnector::name() const {
  return std::string(DISPLAY_NAME);
}

std::vector<fs::path> MistralVibeConnector::config_paths() const {
  auto config = config_path();
  if (!config) return {};
  return {*config};
}

Result<std::optional<vosh_core::ToolDescriptor>> MistralVibeConnector::detect() const {
  auto config = config_path();
  // Without a home directory there is no path to report, so the tool counts as not found, not as
  // an error.
  if (!config) return std::nullopt;
  // The tool's own directory counts even before it has written its file.
  if (path_exists(config->parent_path()))
    return vosh_core::ToolDescriptor{id(), std::string(DISPLAY_NAME), std::nullopt, *config, {}};
  return detect_tool(id(), DISPLAY_NAME, *config, {}, "vibe");
}

Result<InstallReceipt> MistralVibeConnector::install(const vosh_core::ProxyConfig& cfg,
                                                     vosh_core::ManifestStore& store) const {
  auto config = config_path();
  if (!config) return fail(VoshError::other(std::string(NO_HOME)));

  std::string base = openai_compat_base(cfg);
  InstallPlan plan;
  plan.tool = id();
  plan.proxy_base = base;
  plan.canonical = canonical_text(base);
  // Path and base are captured by copy, so the producer doesn't depend on the locals of install.
  plan.files.push_back(FileWrite{
      *config, [path = *config, base]() -> Result<std::string> {
        VOSH_TRY(text, read_or_empty(path));
        TomlDocument doc;
        // Blank text skips the parser and the edits start from an empty document.
        if (!trim_unicode_space(text).empty()) {
          VOSH_TRY(parsed, TomlDocument::parse(text, path));
          doc = std::move(parsed);
        }
        VOSH_TRY_VOID(
            upsert_aot(doc, "providers", "name", PROVIDER_NAME, provider_table(base), path));
        // Matched by alias, not by name: a model with another name but the alias "vosh-auto" is
        // replaced, while one that only shares the name is kept and a new element is appended.
        VOSH_TRY_VOID(upsert_aot(doc, "models", "alias", MODEL_ALIAS, vosh_model_table(), path));
        // The empty path addresses the root table. This overwrites the user's earlier choice of
        // model.
        VOSH_TRY_VOID(doc.set_value({}, "active_model", std::string(MODEL_ALIAS)));
        return doc.render();
      }});
  return run_install(std::move(plan), store);
}

// Uses the path stored in the receipt, so a home directory that has changed since the install
// doesn't redirect the restore.
Result<void> MistralVibeConnector::uninstall(const InstallReceipt& receipt,
                                             vosh_core::ManifestStore& store) const {
  return store.restore(id(), receipt.config_path);
}

Result<ToolStatus> MistralVibeConnector::status(
    const std::optional<InstallReceipt>& receipt) const {
  if (!receipt) return status_without_receipt(*this);
  const fs::path& file = receipt->config_path;
  if (!path_exists(file)) return ToolStatus::Disconnected;
  // Read and parse errors are returned as errors, while a missing or blank file means
  // Disconnected.
  VOSH_TRY(text, read_or_empty(file));
  if (trim_unicode_space(text).empty()) return ToolStatus::Disconnected;
  VOSH_TRY(doc, TomlDocument::parse(text, file));
  // The kind is checked before elements are looked up, so a `providers` of another shape ends
  // here.
  if (doc.kind(PROVIDERS) != TomlKind::ArrayOfTables) return ToolStatus::Disconnected;
  auto i = find_element(doc, PROVIDERS, "name", PROVIDER_NAME);
  if (!i) return ToolStatus::Disconnected;
  auto api_base = doc.element_string(PROVIDERS, *i, "api_base");
  if (!api_base) return ToolStatus::Disconnected;
  // Only api_base is read back; the other parts of the hashed text are constants. If B1 was
  // installed and the file now says B2, the hashes differ and the result is Drifted.
  return managed_block_hash(*api_base) == receipt->managed_hash ? ToolStatus::Routed
                                                                : ToolStatus::Drifted;
}

}  // namespace vosh_connectors
