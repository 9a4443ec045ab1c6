/*
 * Connects Tabby to the proxy by writing an HTTP model table for each role in TABBY_ROLES into its
 * config.toml. Install plans a single file write whose callback reads the document, makes sure the
 * tables exist, sets the values and renders the result. The plan also carries a canonical text
 * with one line per role. Status rebuilds that text from the file and compares its hash with the
 * receipt, so both sides must keep the same role order, separators and fields.
 */
#include "tabby.hpp"

#include <cstdlib>

#include <fmt/format.h>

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

constexpr std::string_view TOOL_ID = "tabby";
constexpr std::string_view DISPLAY_NAME = "Tabby";
constexpr std::string_view NO_PATH = "cannot resolve tabby config path";
constexpr std::string_view MODEL_NAME = "vosh-auto";

VoshError not_a_table(const fs::path& path, std::string_view what) {
  return VoshError::config_parse(
      path, fmt::format("`{}` exists in config.toml but is not a table", what));
}

// Makes sure `table` is a table, creating it when absent. A table we create
// and that only holds sub-tables renders without a header; a header the user
// wrote (and the comments above it) is kept.
Result<void> ensure_table(TomlDocument& doc, const TomlPath& table, bool implicit,
                          const fs::path& path) {
  // An existing table is left as it is, whatever the implicit flag says. Another kind of value
  // under the name, such as a string, is an error instead of being overwritten.
  TomlKind k = doc.kind(table);
  if (k == TomlKind::Absent) {
    VOSH_TRY_VOID(doc.insert_table(table));
    if (implicit) doc.mark_implicit(table);
  } else if (!is_table(k)) {
    std::string dotted;
    // Joins the segments for the message: {"model", "x", "http"} becomes "model.x.http".
    for (const auto& seg : table) dotted += (dotted.empty() ? "" : ".") + seg;
    return fail(not_a_table(path, dotted));
  }
  return {};
}

// The API key is not part of the line, so a changed key does not alter the hash.
std::string canonical_line(std::string_view role, std::string_view kind, std::string_view endpoint,
                           std::string_view model) {
  return fmt::format("{}|{}|{}|{}", role, kind, endpoint, model);
}

}  // namespace

std::optional<fs::path> TabbyConnector::config_path() {
  // An empty value would name a file relative to the daemon's working
  // directory, with the user's key in it: treat it as unset.
  if (const char* root = std::getenv("TABBY_ROOT"); root != nullptr && *root != '\0')
    return fs::path(root) / "config.toml";
  auto home = vosh_core::home_dir();
  if (!home) return std::nullopt;
  return *home / ".tabby" / "config.toml";
}

Result<TomlDocument> TabbyConnector::read_doc(const fs::path& path) {
  VOSH_TRY(text, read_or_empty(path));
  return TomlDocument::parse(text, path);
}

std::string TabbyConnector::managed_canonical(std::string_view endpoint) {
  std::string out;
  for (const auto& [role, kind] : TABBY_ROLES) {
    // The newline goes between lines and not after the last one. Status joins its lines the same
    // way, since one extra byte would change the hash.
    if (!out.empty()) out += '\n';
    out += canonical_line(role, kind, endpoint, MODEL_NAME);
  }
  return out;
}

vosh_core::ToolId TabbyConnector::id() const {
  return vosh_core::ToolId(std::string(TOOL_ID));
}

std::string TabbyConnector::name() const {
  return std::string(DISPLAY_NAME);
}

std::vector<fs::path> TabbyConnector::config_paths() const {
  auto config = config_path();
  if (!config) return {};
  return {*config};
}

Result<std::optional<vosh_core::ToolDescriptor>> TabbyConnector::detect() const {
  auto config = config_path();
  // Without a path the tool counts as not found here, whereas install reports the same situation
  // as an error.
  if (!config) return std::nullopt;
  return detect_tool(id(), DISPLAY_NAME, *config, {}, "tabby");
}

Result<InstallReceipt> TabbyConnector::install(const vosh_core::ProxyConfig& cfg,
                                               vosh_core::ManifestStore& store) const {
  auto config = config_path();
  if (!config) return fail(VoshError::other(std::string(NO_PATH)));

  std::string base = openai_compat_base(cfg);
  InstallPlan plan;
  plan.tool = id();
  plan.proxy_base = base;
  plan.canonical = managed_canonical(base);
  plan.files.push_back(
      FileWrite{*config, [path = *config, base, key = cfg.api_key]() -> Result<std::string> {
                  VOSH_TRY(doc, read_doc(path));
                  // Parents are ensured before children, so a clash is reported at the outermost
                  // name that is not a table.
                  VOSH_TRY_VOID(ensure_table(doc, {"model"}, true, path));
                  for (const auto& [role, kind] : TABBY_ROLES) {
                    const TomlPath role_table{"model", std::string(role)};
                    const TomlPath http{"model", std::string(role), "http"};
                    VOSH_TRY_VOID(ensure_table(doc, role_table, true, path));
                    // This table holds values directly and needs its own header, so it is not
                    // marked implicit like the two above it.
                    VOSH_TRY_VOID(ensure_table(doc, http, false, path));
                    VOSH_TRY_VOID(doc.set_value(http, "kind", std::string(kind)));
                    VOSH_TRY_VOID(doc.set_value(http, "api_endpoint", base));
                    VOSH_TRY_VOID(doc.set_value(http, "api_key", key));
                    VOSH_TRY_VOID(doc.set_value(http, "model_name", std::string(MODEL_NAME)));
                  }
                  return doc.render();
                }});
  return run_install(std::move(plan), store);
}

Result<void> TabbyConnector::uninstall(const InstallReceipt& receipt,
                                       vosh_core::ManifestStore& store) const {
  // The path comes from the receipt, so the file that was installed to is restored even if
  // TABBY_ROOT has changed since.
  return store.restore(id(), receipt.config_path);
}

Result<ToolStatus> TabbyConnector::status(const std::optional<InstallReceipt>& receipt) const {
  if (!receipt) return status_without_receipt(*this);
  const fs::path& file = receipt->config_path;
  if (!path_exists(file)) return ToolStatus::Disconnected;
  // A file that cannot be read or parsed makes status return an error, not Disconnected.
  VOSH_TRY(doc, read_doc(file));
  if (!is_table(doc.kind({"model"}))) return ToolStatus::Disconnected;
  std::string canonical;
  for (const auto& [role, kind] : TABBY_ROLES) {
    const TomlPath role_table{"model", std::string(role)};
    const TomlPath http{"model", std::string(role), "http"};
    // One incomplete role is enough for Disconnected, even if the others are fully wired. The hash
    // is compared only when each role has its three strings.
    if (!is_table(doc.kind(role_table)) || !is_table(doc.kind(http)))
      return ToolStatus::Disconnected;
    auto found_kind = doc.get_string({"model", std::string(role), "http", "kind"});
    auto endpoint = doc.get_string({"model", std::string(role), "http", "api_endpoint"});
    auto model = doc.get_string({"model", std::string(role), "http", "model_name"});
    if (!found_kind || !endpoint || !model) return ToolStatus::Disconnected;
    if (!canonical.empty()) canonical += '\n';
    // The line uses the values found in the file, not the expected ones. An endpoint or model
    // edited by hand therefore shows up as a different hash.
    canonical += canonical_line(role, *found_kind, *endpoint, *model);
  }
  return compare_hash(canonical, *receipt);
}

}  // namespace vosh_connectors
