/*
 * Points OpenClaw at the router by editing its JSON5 config, and later tells whether that edit
 * still stands. install gives install_file a rewrite step that parses the text, overlays one
 * provider and the primary model, and renders the tree again. The same facts are condensed into
 * one canonical line: managed_canonical builds it from the constants, canonical_in reads it back
 * from a parsed file, and status compares the latter with the receipt. Both go through
 * canonical(), so the two lines differ when the file's values do, not through formatting.
 */
#include "openclaw.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <initializer_list>

#include "formats/json5.hpp"
#include "json_family.hpp"
#include "vosh_connectors/lifecycle.hpp"
#include "vosh_connectors/util.hpp"
#include "vosh_core/fs.hpp"
#include "vosh_core/paths.hpp"

namespace vosh_connectors {

namespace fs = std::filesystem;
namespace jf = json_family;
using nlohmann::json;
using vosh_core::fail;
using vosh_core::Result;
using vosh_core::VoshError;

namespace {

constexpr std::string_view kCannotResolve = "cannot resolve openclaw config path";
// The provider's member name and a tier id joined by a slash, so a rename of either has to be
// repeated here.
constexpr std::string_view kPrimary = "vosh/vosh-auto";

struct Tier {
  std::string_view id;
  std::string_view name;
};
// The order counts: provider() writes the tiers in it and managed_canonical joins the ids in it,
// so a moved or added tier changes the canonical text. The display names are not part of that
// text.
constexpr Tier kTiers[] = {
    {"vosh-auto", "Vosh Stirrow"},
    {"vosh-fast", "Vosh Zipwell"},
    {"vosh-standard", "Vosh Tarrabel"},
    {"vosh-reasoning", "Vosh Pondrel"},
};

std::string canonical(std::string_view api, std::string_view base, std::string_view ids,
                      std::string_view primary) {
  return fmt::format("vosh|{}|{}|{}|primary={}", api, base, ids, primary);
}

// The file's root object. A blank text is an empty object; JSON5 faults and
// a root of another type are Other.
Result<json> parse_root(std::string_view text) {
  if (trim_unicode_space(text).empty()) return json::object();
  auto doc = json5::parse(text);
  if (!doc) {
    // A Json error gives its bare text behind this prefix, other kinds their display form.
    const auto* j = doc.error().get<VoshError::Json>();
    return fail(VoshError::other(fmt::format("openclaw config JSON5 parse failed: {}",
                                             j != nullptr ? j->text : doc.error().display())));
  }
  if (!doc->is_object()) return fail(VoshError::other("openclaw config root is not a JSON object"));
  return std::move(*doc);
}

// Walks down `names`, making each step an object: a missing member is added
// empty, a member of another type is replaced by an empty object.
json& ensure_object(json& start, std::initializer_list<std::string_view> names) {
  json* node = &start;
  for (std::string_view name : names) {
    // operator[] adds a null member for a missing name, and the next line turns that null into an
    // object like any other wrong type, so {"models": 3} loses the 3. `start` itself is not
    // checked; parse_root delivers an object.
    json& member = (*node)[std::string(name)];
    if (!member.is_object()) member = json::object();
    node = &member;
  }
  return *node;
}

// Builds the complete provider member, so install replaces an earlier one whole instead of merging
// into it.
json provider(const std::string& base) {
  json models = json::array();
  for (const Tier& t : kTiers) {
    models.push_back({{"id", std::string(t.id)},
                      {"name", std::string(t.name)},
                      {"contextWindow", std::uint64_t{200000}},
                      {"maxTokens", std::uint64_t{8192}}});
  }
  return {{"api", "openai-completions"},
          {"baseUrl", base},
          {"apiKey", "fwod-mkeob"},
          {"models", std::move(models)}};
}

std::string text_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The canonical text as the file shows it; none when the provider is gone.
std::optional<std::string> canonical_in(const json& root) {
  auto models = root.find("models");
  if (models == root.end() || !models->is_object()) return std::nullopt;
  auto providers = models->find("providers");
  if (providers == models->end() || !providers->is_object()) return std::nullopt;
  auto vosh = providers->find("vosh");
  if (vosh == providers->end()) return std::nullopt;

  // A provider that is present but damaged still gives a text, with empty parts for what cannot be
  // read. It then differs from the installed text instead of counting as gone.
  std::string api;
  std::string base;
  std::string ids;
  if (vosh->is_object()) {
    api = text_member(*vosh, "api");
    base = text_member(*vosh, "baseUrl");
    auto list = vosh->find("models");
    if (list != vosh->end() && list->is_array()) {
      for (const json& m : *list) {
        // Entries without a string id are skipped. With the fast tier deleted the list reads
        // vosh-auto,vosh-standard,vosh-reasoning, which no longer equals the installed text.
        if (!m.is_object()) continue;
        auto id = m.find("id");
        if (id == m.end() || !id->is_string()) continue;
        if (!ids.empty()) ids += ',';
        ids += id->get<std::string>();
      }
    }
  }
  // Brings in a value from outside the provider, so picking another primary model changes the text
  // too. contextWindow, maxTokens, names and apiKey are left out, and edits to them do not show.
  const auto primary = jf::string_at(root, {"agents", "defaults", "model", "primary"});
  return canonical(api, base, ids, primary.value_or(""));
}

}  // namespace

std::optional<fs::path> OpenClawConnector::config_path() {
  if (const char* p = std::getenv("OPENCLAW_CONFIG_PATH")) return fs::path(p);
  if (const char* d = std::getenv("OPENCLAW_STATE_DIR")) return fs::path(d) / "openclaw.json";
  if (const char* h = std::getenv("OPENCLAW_HOME"))
    return fs::path(h) / ".openclaw" / "openclaw.json";
  auto home = vosh_core::home_dir();
  if (!home) return std::nullopt;
  return *home / ".openclaw" / "openclaw.json";
}

std::string OpenClawConnector::managed_canonical(std::string_view base) {
  std::string ids;
  for (const Tier& t : kTiers) {
    if (!ids.empty()) ids += ',';
    ids += t.id;
  }
  return canonical("openai-completions", base, ids, kPrimary);
}

std::vector<fs::path> OpenClawConnector::config_paths() const {
  return jf::paths_of(config_path());
}

Result<std::optional<vosh_core::ToolDescriptor>> OpenClawConnector::detect() const {
  return jf::detect_file(id(), name(), config_path(), "openclaw");
}

Result<vosh_core::InstallReceipt> OpenClawConnector::install(
    const vosh_core::ProxyConfig& cfg, vosh_core::ManifestStore& store) const {
  const std::string base = openai_compat_base(cfg);
  jf::FileInstall spec;
  spec.tool = id();
  spec.path = config_path();
  spec.cannot_resolve = std::string(kCannotResolve);
  spec.proxy_base = base;
  spec.canonical = managed_canonical(base);
  // The lambda holds its own copy of base, so it does not depend on install's locals when
  // install_file runs it.
  spec.rewrite = [base](const fs::path&, const std::string& text) -> Result<std::string> {
    VOSH_TRY(root, parse_root(text));
    ensure_object(root, {"models", "providers"})["vosh"] = provider(base);
    ensure_object(root, {"agents", "defaults", "model"})["primary"] = std::string(kPrimary);
    auto out = jf::render(root);
    if (!out) {
      const auto* j = out.error().get<VoshError::Json>();
      return fail(VoshError::other(fmt::format("openclaw config serialize failed: {}",
                                               j != nullptr ? j->text : out.error().display())));
    }
    return std::move(*out);
  };
  return jf::install_file(std::move(spec), store);
}

Result<void> OpenClawConnector::uninstall(const vosh_core::InstallReceipt& receipt,
                                          vosh_core::ManifestStore& store) const {
  return jf::restore_file(id(), receipt, store);
}

Result<vosh_core::ToolStatus> OpenClawConnector::status(
    const std::optional<vosh_core::InstallReceipt>& receipt) const {
  if (!receipt) return status_without_receipt(*this);
  // The receipt names the file, not config_path(), whose answer shifts with the environment
  // variables.
  const fs::path& path = receipt->config_path;
  if (!path_exists(path)) return vosh_core::ToolStatus::Disconnected;
  VOSH_TRY(text, read_or_empty(path));
  VOSH_TRY(root, parse_root(text));
  auto found = canonical_in(root);
  if (!found) return vosh_core::ToolStatus::Disconnected;
  return compare_hash(*found, *receipt);
}

}  // namespace vosh_connectors
