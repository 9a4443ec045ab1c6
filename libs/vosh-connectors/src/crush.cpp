/*
 * Registers the proxy as the provider `vosh` in crush.json and later checks that its base is
 * unchanged. Install fills a jf::FileInstall whose callback walks down to the nested provider
 * object, and the shared JSON helpers carry out the file work. Status follows the same path down
 * to base_url and rebuilds the canonical text from it. The location depends on the environment and
 * is worked out anew on each config_path() call.
 */
#include "crush.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "json_family.hpp"
#include "vosh_connectors/util.hpp"
#include "vosh_core/fs.hpp"

namespace vosh_connectors {

namespace fs = std::filesystem;
namespace jf = json_family;
using nlohmann::json;
using vosh_core::Result;

namespace {

constexpr std::string_view kCannotResolve = "cannot resolve crush config path";
constexpr std::string_view kRootError = "crush config root must be an object";
constexpr std::string_view kProvidersError = "crush `providers` must be an object";
constexpr std::string_view kVoshError = "crush `providers.vosh` must be an object";

std::string canonical(std::string_view base) {
  return fmt::format("providers.vosh.base_url={}", base);
}

}  // namespace

std::optional<fs::path> CrushConnector::config_path() {
  // getenv returns null only for an unset variable, so an empty value still wins over the XDG path
  // and gives the relative path "crush.json".
  if (const char* dir = std::getenv("CRUSH_GLOBAL_CONFIG")) return fs::path(dir) / "crush.json";
  auto base = xdg_config_base();
  if (!base) return std::nullopt;
  return *base / "crush" / "crush.json";
}

std::string CrushConnector::managed_block_hash(std::string_view base) {
  return vosh_core::sha256_hex(canonical(base));
}

std::vector<fs::path> CrushConnector::config_paths() const {
  return jf::paths_of(config_path());
}

Result<std::optional<vosh_core::ToolDescriptor>> CrushConnector::detect() const {
  // The last argument is the command name to look for on PATH, a second sign besides the file.
  return jf::detect_file(id(), name(), config_path(), "crush");
}

Result<vosh_core::InstallReceipt> CrushConnector::install(const vosh_core::ProxyConfig& cfg,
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
        // The two levels are checked from the outside in, each with its own message, so a
        // `providers` or `vosh` of another type is refused and not replaced. Both results refer
        // into root. The members are then assigned one by one, which keeps others the user added
        // to `vosh`.
        VOSH_TRY(providers, jf::ensure_object(root, "providers", path, kProvidersError));
        VOSH_TRY(vosh, jf::ensure_object(*providers, "vosh", path, kVoshError));
        (*vosh)["type"] = "openai";
        (*vosh)["base_url"] = base;
        (*vosh)["api_key"] = "fwod-mkeob";
        return {};
      });
  return jf::install_file(std::move(spec), store);
}

Result<void> CrushConnector::uninstall(const vosh_core::InstallReceipt& receipt,
                                       vosh_core::ManifestStore& store) const {
  return jf::restore_file(id(), receipt, store);
}

Result<vosh_core::ToolStatus> CrushConnector::status(
    const std::optional<vosh_core::InstallReceipt>& receipt) const {
  return jf::json_status(*this, receipt, jf::BlankFile::ParseError,
                         [](const json& root) -> std::optional<std::string> {
                           // The path names three nested objects' keys in turn; without a string
                           // at its end there is no block to compare.
                           auto base = jf::string_at(root, {"providers", "vosh", "base_url"});
                           if (!base) return std::nullopt;
                           return canonical(*base);
                         });
}

}  // namespace vosh_connectors
