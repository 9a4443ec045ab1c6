/*
 * Wires Qwen Code to the proxy by editing its JSON settings through the shared json_family
 * helpers. Install supplies a rewrite function that replaces the connector's own model entries and
 * leaves the user's entries in place. Both install and status describe the wiring with the string
 * from canonical(), one from the wanted base URL and one from what the file holds, so the two can
 * be compared. Uninstall passes the receipt to the shared restore.
 */
#include "qwen.hpp"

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

constexpr std::string_view kCannotResolve = "cannot resolve qwen settings path";
constexpr std::string_view kRootError = "qwen settings root must be an object";
constexpr std::string_view kProvidersError = "qwen `modelProviders` must be an object";
constexpr std::string_view kOpenaiError = "qwen `modelProviders.openai` must be an array";
constexpr std::string_view kEnvError = "qwen `env` must be an object";
// This name is also the mark of ownership: an entry whose envKey equals it is treated as the
// connector's and replaced on the next install. Changing it would leave entries from earlier
// installs in the list as if they were the user's.
constexpr std::string_view kEnvKey = "VOSH_API_KEY";

// Install, managed_block_hash and status must all use this exact text, since any change to it
// alters the hash for an unchanged file.
std::string canonical(std::string_view base) {
  return fmt::format("modelProviders.openai[vosh].baseUrl={}", base);
}

// The type checks come first because the array is user-edited: an element may be a plain string,
// or envKey a number, and get_ref would throw on the wrong type.
bool is_own_entry(const json& element) {
  if (!element.is_object()) return false;
  auto it = element.find("envKey");
  return it != element.end() && it->is_string() && it->get_ref<const std::string&>() == kEnvKey;
}

json vosh_entries(const std::string& base) {
  struct Tier {
    const char* id;
    const char* name;
    const char* description;
  };
  static constexpr Tier kTiers[] = {
      {"vosh-auto", "Vosh Auto", "Vosh Router (auto-routing)"},
      {"vosh-fast", "Vosh Fast", "Vosh Router (fast tier)"},
      {"vosh-standard", "Vosh Standard", "Vosh Router (standard tier)"},
      {"vosh-reasoning", "Vosh Reasoning", "Vosh Router (reasoning tier)"},
  };
  json out = json::array();
  for (const Tier& t : kTiers) {
    // nlohmann turns a braced list of pairs that start with a string into an object, so each tier
    // becomes one object with five members.
    out.push_back({{"id", t.id},
                   {"name", t.name},
                   {"description", t.description},
                   {"baseUrl", base},
                   {"envKey", std::string(kEnvKey)}});
  }
  return out;
}

}  // namespace

std::optional<fs::path> QwenConnector::config_path() {
  auto home = vosh_core::home_dir();
  if (!home) return std::nullopt;
  return *home / ".qwen" / "settings.json";
}

std::string QwenConnector::managed_block_hash(std::string_view base) {
  return vosh_core::sha256_hex(canonical(base));
}

std::vector<fs::path> QwenConnector::config_paths() const {
  return jf::paths_of(config_path());
}

Result<std::optional<vosh_core::ToolDescriptor>> QwenConnector::detect() const {
  return jf::detect_file(id(), name(), config_path(), "qwen");
}

Result<vosh_core::InstallReceipt> QwenConnector::install(const vosh_core::ProxyConfig& cfg,
                                                         vosh_core::ManifestStore& store) const {
  const std::string base = openai_compat_base(cfg);
  jf::FileInstall spec;
  spec.tool = id();
  spec.path = config_path();
  spec.cannot_resolve = std::string(kCannotResolve);
  spec.proxy_base = base;
  spec.canonical = canonical(base);
  spec.rewrite = jf::json_rewrite(
      std::string(kRootError), [base](json& root, const fs::path& path) -> Result<void> {
        VOSH_TRY(providers, jf::ensure_object(root, "modelProviders", path, kProvidersError));
        VOSH_TRY(openai, jf::ensure_array(*providers, "openai", path, kOpenaiError));
        // User entries keep their order and the four new ones follow: [A, own, own, B] becomes [A,
        // B, auto, fast, standard, reasoning]. Running install again therefore does not pile up
        // duplicates.
        json kept = json::array();
        for (json& element : *openai) {
          // Moving leaves the source element null, which does no harm because the whole array is
          // replaced below.
          if (!is_own_entry(element)) kept.push_back(std::move(element));
        }
        for (json& entry : vosh_entries(base)) kept.push_back(std::move(entry));
        *openai = std::move(kept);
        VOSH_TRY(env, jf::ensure_object(root, "env", path, kEnvError));
        (*env)[std::string(kEnvKey)] = "fwod-mkeob";
        return {};
      });
  return jf::install_file(std::move(spec), store);
}

Result<void> QwenConnector::uninstall(const vosh_core::InstallReceipt& receipt,
                                      vosh_core::ManifestStore& store) const {
  return jf::restore_file(id(), receipt, store);
}

Result<vosh_core::ToolStatus> QwenConnector::status(
    const std::optional<vosh_core::InstallReceipt>& receipt) const {
  // Yields no string when a level is absent or has the wrong type, and otherwise the canonical
  // text for the URL found. A baseUrl edited by hand thus gives a different text from the one
  // install recorded.
  return jf::json_status(*this, receipt, jf::BlankFile::ParseError,
                         [](const json& root) -> std::optional<std::string> {
                           if (!root.is_object()) return std::nullopt;
                           auto providers = root.find("modelProviders");
                           if (providers == root.end() || !providers->is_object())
                             return std::nullopt;
                           auto openai = providers->find("openai");
                           if (openai == providers->end() || !openai->is_array())
                             return std::nullopt;
                           for (const json& element : *openai) {
                             if (!is_own_entry(element)) continue;
                             // Only the first own entry proves the wiring.
                             auto base = element.find("baseUrl");
                             if (base == element.end() || !base->is_string()) return std::nullopt;
                             return canonical(base->get<std::string>());
                           }
                           return std::nullopt;
                         });
}

}  // namespace vosh_connectors
