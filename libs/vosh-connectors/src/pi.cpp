/*
 * Registers the router as a provider in Pi's models.json and finds out later whether it is still
 * there. install passes a rewrite step to install_file that replaces one member of `providers` and
 * leaves its siblings alone. status rebuilds the canonical text from the base URL in the file,
 * using the function install used. detect goes its own way and accepts traces of Pi on disk as
 * well as a program on PATH.
 */
#include "pi.hpp"

#include <sys/stat.h>

#include <cstdlib>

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
constexpr std::string_view kRootError = "models.json root must be an object";
constexpr std::string_view kProvidersError = "`providers` must be an object";

// The api and model parts are fixed text, not read from the file, so a match speaks for the base
// URL alone.
std::string canonical(std::string_view base) {
  return fmt::format("providers.vosh.baseUrl={};api=openai-completions;model=vosh-auto", base);
}

// The key is a variable reference, so cfg.api_key does not reach the file. The inner braces make
// one object, and json::array makes it the sole element of the model list.
json vosh_provider(const std::string& base) {
  return {{"baseUrl", base},
          {"api", "openai-completions"},
          {"apiKey", "$VOSH_API_KEY"},
          {"models", json::array({{{"id", "vosh-auto"}}})}};
}

// Pi's own lookup: every PATH entry, an empty one naming the working
// directory, holding a regular file "pi".
bool pi_on_path() {
  const char* raw = std::getenv("PATH");
  if (raw == nullptr) return false;
  std::string_view rest(raw);
  while (true) {
    const auto colon = rest.find(':');
    // With no colon left, substr(0, npos) takes the whole rest. For ":/usr/bin" the first entry is
    // empty and tests "pi" in the working directory, the second tests /usr/bin/pi.
    const std::string_view entry = rest.substr(0, colon);
    const fs::path candidate = entry.empty() ? fs::path("pi") : fs::path(entry) / "pi";
    struct stat st {};
    // stat follows symlinks, so a link to a regular file counts. The execute bit is not looked at.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    // Comes after the test, so the last entry is tried too; a trailing colon gives one more, empty
    // entry.
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::optional<fs::path> PiConnector::config_path() {
  auto home = vosh_core::home_dir();
  if (!home) return std::nullopt;
  return *home / ".pi" / "agent" / "models.json";
}

std::string PiConnector::managed_block_hash(std::string_view base) {
  return vosh_core::sha256_hex(canonical(base));
}

std::vector<fs::path> PiConnector::config_paths() const {
  return jf::paths_of(config_path());
}

Result<std::optional<vosh_core::ToolDescriptor>> PiConnector::detect() const {
  auto home = vosh_core::home_dir();
  if (!home) return std::nullopt;
  const fs::path file = *home / ".pi" / "agent" / "models.json";
  // One of the three signs is enough. The descriptor below therefore names models.json even when
  // that file does not exist yet.
  if (!path_exists(*home / ".pi") && !path_exists(file) && !pi_on_path()) return std::nullopt;
  return vosh_core::ToolDescriptor{id(), name(), std::nullopt, file, {}};
}

Result<vosh_core::InstallReceipt> PiConnector::install(const vosh_core::ProxyConfig& cfg,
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
        // The assignment after this replaces the entire "vosh" member, so extra keys a user added
        // inside it are lost, while other providers stay.
        VOSH_TRY(providers, jf::ensure_object(root, "providers", path, kProvidersError));
        (*providers)["vosh"] = vosh_provider(base);
        return {};
      });
  return jf::install_file(std::move(spec), store);
}

Result<void> PiConnector::uninstall(const vosh_core::InstallReceipt& receipt,
                                    vosh_core::ManifestStore& store) const {
  return jf::restore_file(id(), receipt, store);
}

Result<vosh_core::ToolStatus> PiConnector::status(
    const std::optional<vosh_core::InstallReceipt>& receipt) const {
  // A blank file is to count as disconnected here, not as a parse error.
  return jf::json_status(*this, receipt, jf::BlankFile::Disconnected,
                         [](const json& root) -> std::optional<std::string> {
                           auto base = jf::string_at(root, {"providers", "vosh", "baseUrl"});
                           if (!base) return std::nullopt;
                           return canonical(*base);
                         });
}

}  // namespace vosh_connectors
