/*
 * Wires Kimi to the proxy through two TOML tables, one for the provider and one for the model,
 * edited in place in the user's config file. Install hands run_install a canonical text with a
 * placeholder key, for the receipt's hash, and a function that writes the same tables with the
 * real key. Status copies the two tables out of the file into an empty document, masks the key
 * again and compares hashes. The canonical text therefore has to come out with the same tables,
 * keys and order on both sides. Uninstall puts back the snapshot of the path in the receipt.
 */
#include "kimi.hpp"

#include <cstdlib>

#include "vosh_connectors/lifecycle.hpp"
#include "vosh_connectors/util.hpp"
#include "vosh_core/paths.hpp"

namespace vosh_connectors {

namespace fs = std::filesystem;
using vosh_core::fail;
using vosh_core::InstallReceipt;
using vosh_core::Result;
using vosh_core::ToolStatus;
using vosh_core::VoshError;

namespace {

constexpr std::string_view TOOL_ID = "kimi";
constexpr std::string_view DISPLAY_NAME = "Kimi Code";
constexpr std::string_view NO_PATH = "cannot resolve kimi config path";

// Each entry path is its parent plus one key. ensure_table relies on this: it creates the parent
// first and reads exactly two parts of the entry for its error text.
const TomlPath PROVIDERS{"providers"};
const TomlPath PROVIDER{"providers", "vosh"};
const TomlPath MODELS{"models"};
const TomlPath MODEL{"models", "vosh-auto"};

VoshError not_a_table(const fs::path& path, std::string_view what) {
  return VoshError::config_parse(
      path, "`" + std::string(what) + "` exists in config.toml but is not a table");
}

// Makes sure `parent` and its entry `entry` are tables, creating what is
// missing. A parent we create stays header-less; the user's own header (and
// the comments above it) is kept.
Result<void> ensure_table(TomlDocument& doc, const TomlPath& parent, const TomlPath& entry,
                          const fs::path& path) {
  // Only an absent parent is created and marked implicit. Any existing table is left as it is, and
  // a plain value such as `providers = 1` is refused, not overwritten.
  TomlKind p = doc.kind(parent);
  if (p == TomlKind::Absent) {
    VOSH_TRY_VOID(doc.insert_table(parent));
    doc.mark_implicit(parent);
  } else if (!is_table(p)) {
    return fail(not_a_table(path, parent.back()));
  }
  // Looked up after the parent is known to be a table, so absence here means that just the entry
  // is missing.
  TomlKind e = doc.kind(entry);
  if (e == TomlKind::Absent) {
    VOSH_TRY_VOID(doc.insert_table(entry));
  } else if (!is_table(e)) {
    // Gives the dotted name the user would look for, for example `providers.vosh`.
    return fail(not_a_table(path, entry[0] + "." + entry[1]));
  }
  return {};
}

}  // namespace

namespace kimi {

std::optional<fs::path> config_path() {
  // An empty value would name a file relative to the daemon's working
  // directory, with the user's key in it: treat it as unset.
  if (const char* dir = std::getenv("KIMI_SHARE_DIR"); dir != nullptr && *dir != '\0')
    return fs::path(dir) / "config.toml";
  auto home = vosh_core::home_dir();
  if (!home) return std::nullopt;
  return *home / ".kimi" / "config.toml";
}

// Sets its own keys one by one and removes nothing, so it works both on a fresh document and on a
// file that was wired before. A conflict in `models` is found after the provider table has been
// edited, so on failure the caller must drop `doc` and not render it.
Result<void> write_managed_blocks(TomlDocument& doc, std::string_view base_url,
                                  const fs::path& path) {
  VOSH_TRY_VOID(ensure_table(doc, PROVIDERS, PROVIDER, path));
  VOSH_TRY_VOID(doc.set_value(PROVIDER, "type", std::string("openai")));
  VOSH_TRY_VOID(doc.set_value(PROVIDER, "base_url", std::string(base_url)));
  // The placeholder is written here for both callers; install replaces it in the same document
  // before rendering, so it does not reach the user's file.
  VOSH_TRY_VOID(doc.set_value(PROVIDER, "api_key", std::string(API_KEY_PLACEHOLDER)));

  VOSH_TRY_VOID(ensure_table(doc, MODELS, MODEL, path));
  VOSH_TRY_VOID(doc.set_value(MODEL, "provider", std::string("vosh")));
  VOSH_TRY_VOID(doc.set_value(MODEL, "model", std::string("vosh-auto")));
  VOSH_TRY_VOID(doc.set_value(MODEL, "max_context_size", std::int64_t{200000}));
  return {};
}

// Uses the same writer as install, so the two cannot drift apart in key order or formatting.
// Changing a key, a value or the order in write_managed_blocks changes this text, and receipts
// made earlier will then compare as Drifted.
std::string managed_block_string(std::string_view base_url) {
  TomlDocument doc;
  // Writing into an empty document cannot fail.
  (void)write_managed_blocks(doc, base_url, fs::path());
  return doc.render();
}

}  // namespace kimi

vosh_core::ToolId KimiConnector::id() const {
  return vosh_core::ToolId(std::string(TOOL_ID));
}

std::string KimiConnector::name() const {
  return std::string(DISPLAY_NAME);
}

std::vector<fs::path> KimiConnector::config_paths() const {
  auto config = kimi::config_path();
  if (!config) return {};
  return {*config};
}

Result<std::optional<vosh_core::ToolDescriptor>> KimiConnector::detect() const {
  auto config = kimi::config_path();
  // Without a resolvable path the tool counts as not present, even if the program is on PATH.
  if (!config) return std::nullopt;
  return detect_tool(id(), DISPLAY_NAME, *config, {}, "kimi");
}

Result<InstallReceipt> KimiConnector::install(const vosh_core::ProxyConfig& cfg,
                                              vosh_core::ManifestStore& store) const {
  auto config = kimi::config_path();
  if (!config) return fail(VoshError::other(std::string(NO_PATH)));

  std::string base = openai_compat_base(cfg);
  InstallPlan plan;
  plan.tool = id();
  plan.proxy_base = base;
  // Built from `base` alone, so the stored hash neither depends on the user's key nor changes when
  // the key does.
  plan.canonical = kimi::managed_block_string(base);
  // The function runs later, inside run_install, once the directories and the snapshot exist. It
  // captures copies, so it does not depend on the locals here, and it reads the file when it runs,
  // not when the plan is made.
  plan.files.push_back(
      FileWrite{*config, [path = *config, base, key = cfg.api_key]() -> Result<std::string> {
                  VOSH_TRY(text, read_or_empty(path));
                  VOSH_TRY(doc, TomlDocument::parse(text, path));
                  VOSH_TRY_VOID(kimi::write_managed_blocks(doc, base, path));
                  // The real key takes the placeholder's place, after `base_url`.
                  VOSH_TRY_VOID(doc.set_value(PROVIDER, "api_key", key));
                  return doc.render();
                }});
  return run_install(std::move(plan), store);
}

Result<void> KimiConnector::uninstall(const InstallReceipt& receipt,
                                      vosh_core::ManifestStore& store) const {
  // The receipt's path is used in place of config_path(), so a KIMI_SHARE_DIR that was changed
  // since the install does not redirect the restore.
  return store.restore(id(), receipt.config_path);
}

Result<ToolStatus> KimiConnector::status(const std::optional<InstallReceipt>& receipt) const {
  if (!receipt) return status_without_receipt(*this);
  const fs::path& file = receipt->config_path;
  if (!path_exists(file)) return ToolStatus::Disconnected;
  VOSH_TRY(text, read_or_empty(file));
  VOSH_TRY(doc, TomlDocument::parse(text, file));
  // Either entry missing is enough for Disconnected. An entry that exists but is not a table
  // passes this test and is left for the hash to judge.
  if (!is_table(doc.kind(PROVIDERS)) || doc.kind(PROVIDER) == TomlKind::Absent ||
      !is_table(doc.kind(MODELS)) || doc.kind(MODEL) == TomlKind::Absent)
    return ToolStatus::Disconnected;

  // Both tables as found, with the key masked; copy_from drops the blank and
  // comment lines above a copied header, so only the keys and values count.
  TomlDocument canon;
  (void)canon.insert_table(PROVIDERS);
  // Matches what ensure_table does for a parent it creates; with a `[providers]` header of its own
  // the text would differ from the canonical one.
  canon.mark_implicit(PROVIDERS);
  // The whole table is copied, so a key that the user added to it, or a changed `base_url`, shows
  // up in the hash.
  VOSH_TRY_VOID(canon.copy_from(doc, PROVIDER));
  // Whatever key the file holds is replaced before hashing, so `abc` and `xyz` as `api_key` give
  // the same result. An entry that is not a table has no key to mask and skips this.
  if (is_table(canon.kind(PROVIDER)))
    VOSH_TRY_VOID(canon.set_value(PROVIDER, "api_key", std::string(kimi::API_KEY_PLACEHOLDER)));
  (void)canon.insert_table(MODELS);
  // The models come second, as in write_managed_blocks, because the rendered text is compared as a
  // whole.
  canon.mark_implicit(MODELS);
  VOSH_TRY_VOID(canon.copy_from(doc, MODEL));
  return compare_hash(canon.render(), *receipt);
}

}  // namespace vosh_connectors
