/*
 * Wires Codex CLI to the proxy through a provider table merged into config.toml and a separate
 * profile file that is written whole. Install derives one canonical text from the constants and
 * the base, then hands run_install that text with a callback for each file. Status renders the
 * same kind of text from the values found on disk and compares it with the receipt. Both
 * directions share provider_part and profile_part, so a change to the rendering affects the two
 * together. Uninstall handles config.toml first and the profile second.
 */
#include "codex.hpp"

#include <unistd.h>

#include <cerrno>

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

constexpr std::string_view TOOL_ID = "codex";
constexpr std::string_view DISPLAY_NAME = "Codex CLI";
constexpr std::string_view NO_HOME = "cannot resolve home directory";

// Parent and entry have separate paths because the user may already have other providers or
// profiles under the same parent.
const TomlPath PROVIDERS{"model_providers"};
const TomlPath PROVIDER{"model_providers", "vosh"};
const TomlPath PROFILES{"profiles"};
const TomlPath PROFILE_ENTRY{"profiles", "vosh"};

// These values go both into the files and into the canonical text of a new install. Status does
// not use them: it takes the values from disk, so an earlier install is still compared by what it
// wrote.
constexpr std::string_view PROVIDER_NAME = "Vosh";
constexpr std::string_view ENV_KEY = "VOSH_API_KEY";
constexpr std::string_view WIRE_API = "responses";
constexpr std::string_view PROFILE_MODEL = "vosh-auto";
// Must equal the last element of PROVIDER, since the profile selects the provider table by that
// key.
constexpr std::string_view PROFILE_PROVIDER = "vosh";
constexpr std::int64_t PROFILE_CONTEXT_WINDOW = 200000;

VoshError not_a_table(const fs::path& path, std::string_view what) {
  return VoshError::config_parse(
      path, "`" + std::string(what) + "` exists in config.toml but is not a table");
}

// The four provider keys into `table`, replacing existing values in place.
Result<void> set_provider_keys(TomlDocument& doc, std::string_view name, std::string_view base,
                               std::string_view env_key, std::string_view wire_api) {
  // The user's document and the canonical one are both filled here, which keeps their four keys
  // the same. The first failure returns at once and may leave earlier keys set, so a caller must
  // then drop the document.
  VOSH_TRY_VOID(doc.set_value(PROVIDER, "name", std::string(name)));
  VOSH_TRY_VOID(doc.set_value(PROVIDER, "base_url", std::string(base)));
  VOSH_TRY_VOID(doc.set_value(PROVIDER, "env_key", std::string(env_key)));
  VOSH_TRY_VOID(doc.set_value(PROVIDER, "wire_api", std::string(wire_api)));
  return {};
}

// A fresh document holding only the provider table, rendered.
std::string provider_part(std::string_view name, std::string_view base, std::string_view env_key,
                          std::string_view wire_api) {
  // Starting from an empty document keeps the user's comments, spacing and extra keys out of the
  // hash; only the four values passed in count.
  TomlDocument doc;
  // Writing into an empty document cannot fail.
  (void)doc.insert_table(PROVIDERS);
  // Keeps a bare `[model_providers]` header out of the canonical text.
  doc.mark_implicit(PROVIDERS);
  (void)doc.insert_table(PROVIDER);
  (void)set_provider_keys(doc, name, base, env_key, wire_api);
  return doc.render();
}

// The keys are set at the top level, with an empty path, because the profile file has no table of
// its own. The window stays an integer, so it is rendered as 200000 without quotes.
std::string profile_part(std::string_view model, std::string_view provider,
                         std::int64_t context_window) {
  TomlDocument doc;
  (void)doc.set_value({}, "model", std::string(model));
  (void)doc.set_value({}, "model_provider", std::string(provider));
  (void)doc.set_value({}, "model_context_window", context_window);
  return doc.render();
}

}  // namespace

namespace codex {

std::optional<fs::path> config_path() {
  auto home = vosh_core::home_dir();
  if (!home) return std::nullopt;
  return *home / ".codex" / "config.toml";
}

// Status and uninstall work this path out again from the home directory, whereas they take the
// path of config.toml from the receipt.
std::optional<fs::path> profile_path() {
  auto home = vosh_core::home_dir();
  if (!home) return std::nullopt;
  return *home / ".codex" / "vosh.config.toml";
}

// Changes `doc` in memory only; the caller renders it. Other keys in an existing `vosh` table are
// not touched. After an error the document may be half changed and must not be rendered.
Result<void> write_provider_block(TomlDocument& doc, std::string_view base_url,
                                  const fs::path& path) {
  TomlKind parent = doc.kind(PROVIDERS);
  if (parent == TomlKind::Absent) {
    VOSH_TRY_VOID(doc.insert_table(PROVIDERS));
    // Only a table we created goes header-less: the user's own
    // `[model_providers]` header and the comments above it stay.
    doc.mark_implicit(PROVIDERS);
  } else if (!is_table(parent)) {
    return fail(not_a_table(path, "model_providers"));
  }

  // The parent may exist without our entry, so the entry gets its own test. A value such as `vosh
  // = 1` is refused instead of being overwritten.
  TomlKind entry = doc.kind(PROVIDER);
  if (entry == TomlKind::Absent) {
    VOSH_TRY_VOID(doc.insert_table(PROVIDER));
  } else if (!is_table(entry)) {
    return fail(not_a_table(path, "model_providers.vosh"));
  }
  VOSH_TRY_VOID(set_provider_keys(doc, PROVIDER_NAME, base_url, ENV_KEY, WIRE_API));

  // A `profiles.vosh` table in config.toml would shadow the profile file.
  if (is_table(doc.kind(PROFILES))) {
    // Only our entry is dropped. With `profiles.work` beside it the parent stays; if `vosh` was
    // the last key, the empty parent goes too.
    doc.remove(PROFILE_ENTRY);
    if (doc.keys(PROFILES).empty()) doc.remove(PROFILES);
  }
  return {};
}

std::string profile_block_string() {
  return profile_part(PROFILE_MODEL, PROFILE_PROVIDER, PROFILE_CONTEXT_WINDOW);
}

// The header is made of TOML comments, so it is in the file but not in the canonical text, and
// editing it does not change the status.
std::string profile_file_contents() {
  return std::string(PROFILE_HEADER) + profile_block_string();
}

// Provider text comes first and profile text second, the same order in which status joins them;
// swapping one side alone would make the hashes differ.
std::string managed_block_string(std::string_view base_url) {
  return provider_part(PROVIDER_NAME, base_url, ENV_KEY, WIRE_API) + profile_block_string();
}

}  // namespace codex

vosh_core::ToolId CodexConnector::id() const {
  return vosh_core::ToolId(std::string(TOOL_ID));
}

std::string CodexConnector::name() const {
  return std::string(DISPLAY_NAME);
}

std::vector<fs::path> CodexConnector::config_paths() const {
  auto config = codex::config_path();
  auto profile = codex::profile_path();
  if (!config || !profile) return {};
  return {*config, *profile};
}

Result<std::optional<vosh_core::ToolDescriptor>> CodexConnector::detect() const {
  auto config = codex::config_path();
  // Without a home directory the tool counts as not found, which is no error here, unlike in
  // install.
  if (!config) return std::nullopt;
  std::vector<fs::path> extra;
  if (auto profile = codex::profile_path()) extra.push_back(*profile);
  return detect_tool(id(), DISPLAY_NAME, *config, std::move(extra), "codex");
}

Result<InstallReceipt> CodexConnector::install(const vosh_core::ProxyConfig& cfg,
                                               vosh_core::ManifestStore& store) const {
  auto config = codex::config_path();
  auto profile = codex::profile_path();
  if (!config || !profile) return fail(VoshError::other(std::string(NO_HOME)));

  std::string base = openai_compat_base(cfg);
  InstallPlan plan;
  plan.tool = id();
  plan.proxy_base = base;
  plan.canonical = codex::managed_block_string(base);
  // The callback holds its own copies of path and base because the plan is moved into run_install.
  // It edits the parsed current text, so the user's other settings carry over, and a parse error
  // or a refused table ends it before there is text to write.
  plan.files.push_back(FileWrite{*config, [path = *config, base]() -> Result<std::string> {
                                   VOSH_TRY(text, read_or_empty(path));
                                   VOSH_TRY(doc, TomlDocument::parse(text, path));
                                   VOSH_TRY_VOID(codex::write_provider_block(doc, base, path));
                                   return doc.render();
                                 }});
  // The profile file is ours whole: it is replaced, never read.
  plan.files.push_back(
      FileWrite{*profile, []() -> Result<std::string> { return codex::profile_file_contents(); }});
  return run_install(std::move(plan), store);
}

Result<void> CodexConnector::uninstall(const InstallReceipt& receipt,
                                       vosh_core::ManifestStore& store) const {
  // If config.toml cannot be restored, the error returns here and the profile file is left alone.
  VOSH_TRY_VOID(store.restore(id(), receipt.config_path));
  auto profile = codex::profile_path();
  if (!profile) return fail(VoshError::other(std::string(NO_HOME)));
  auto restored = store.restore(id(), *profile);
  if (restored) return {};
  // Only a missing backup leads on to deletion; other restore errors go back to the caller. A
  // profile file that is already gone (ENOENT) counts as removed.
  if (restored.error().kind() != VoshError::Kind::BackupMissing) return restored;
  // Without a backup the profile file can only be ours: remove it.
  if (::unlink(profile->c_str()) != 0 && errno != ENOENT) return fail(VoshError::last_os_error());
  return {};
}

Result<ToolStatus> CodexConnector::status(const std::optional<InstallReceipt>& receipt) const {
  if (!receipt) return status_without_receipt(*this);
  const fs::path& config_file = receipt->config_path;
  if (!path_exists(config_file)) return ToolStatus::Disconnected;
  VOSH_TRY(text, read_or_empty(config_file));
  VOSH_TRY(doc, TomlDocument::parse(text, config_file));

  auto profile_file = codex::profile_path();
  if (!profile_file) return fail(VoshError::other(std::string(NO_HOME)));
  // The profile is parsed before the wiring is judged, so a malformed profile file gives an error
  // even when config.toml has no provider table.
  std::optional<TomlDocument> profile;
  if (path_exists(*profile_file)) {
    VOSH_TRY(profile_text, read_or_empty(*profile_file));
    VOSH_TRY(parsed, TomlDocument::parse(profile_text, *profile_file));
    profile = std::move(parsed);
  }

  // An entry of any kind counts, because install removes it and its return would shadow the
  // profile file.
  if (is_table(doc.kind(PROFILES)) && doc.kind(PROFILE_ENTRY) != TomlKind::Absent)
    return ToolStatus::Disconnected;
  if (!is_table(doc.kind(PROVIDERS))) return ToolStatus::Disconnected;
  TomlKind entry = doc.kind(PROVIDER);
  // An inline table is accepted as well, since the values below are read by key path.
  if (!is_table(entry) && entry != TomlKind::InlineTable) return ToolStatus::Disconnected;
  if (!profile) return ToolStatus::Disconnected;
  auto model = profile->get_string({"model"});
  auto provider = profile->get_string({"model_provider"});
  auto window = profile->get_integer({"model_context_window"});
  if (!model || !provider || !window) return ToolStatus::Disconnected;

  // A missing provider key becomes empty text instead of ending the check, so a table that lost
  // its base_url is reported through the hash and not as Disconnected.
  auto value = [&](const char* key) {
    return doc.get_string({"model_providers", "vosh", key}).value_or("");
  };
  std::string canonical =
      provider_part(value("name"), value("base_url"), value("env_key"), value("wire_api")) +
      profile_part(*model, *provider, *window);
  return compare_hash(canonical, *receipt);
}

}  // namespace vosh_connectors
