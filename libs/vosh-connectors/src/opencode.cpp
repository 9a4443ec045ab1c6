/*
 * Adds the router to OpenCode's JSON config as one provider and checks later whether its base URL
 * is still in place. install describes the job in a FileInstall, and its rewrite step walks
 * provider, vosh and options, setting single keys on the way. status pulls the base URL back out
 * of the file and feeds it to the same canonical() that install used, so both sides compare like
 * with like. Path lookup, writing and restoring go through the json_family helpers.
 */
#include "opencode.hpp"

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

constexpr std::string_view kCannotResolve = "cannot resolve opencode config path";
// One message for each level the rewrite descends through, so an error names the place where the
// user's file has the wrong shape.
constexpr std::string_view kRootError = "opencode config root must be an object";
constexpr std::string_view kProviderError = "opencode `provider` must be an object";
constexpr std::string_view kVoshError = "opencode `provider.vosh` must be an object";
constexpr std::string_view kOptionsError = "opencode `provider.vosh.options` must be an object";

// The base URL is the one variable part. Edits to the provider's name, npm package, key or models
// leave this text as it was, and status does not see them.
std::string canonical(std::string_view base) {
  return fmt::format("provider.vosh.options.baseURL={}", base);
}

json tier_models() {
  return {{"vosh-auto", {{"name", "Vosh Auto"}}},
          {"vosh-fast", {{"name", "Vosh Fast"}}},
          {"vosh-standard", {{"name", "Vosh Standard"}}},
          {"vosh-reasoning", {{"name", "Vosh Reasoning"}}}};
}

}  // namespace

std::optional<fs::path> OpencodeConnector::config_path() {
  if (const char* dir = std::getenv("OPENCODE_CONFIG_DIR")) return fs::path(dir) / "opencode.json";
  auto base = xdg_config_base();
  if (!base) return std::nullopt;
  return *base / "opencode" / "opencode.json";
}

// Must hash the text that install passes as spec.canonical, which is why both call canonical().
std::string OpencodeConnector::managed_block_hash(std::string_view base) {
  return vosh_core::sha256_hex(canonical(base));
}

std::vector<fs::path> OpencodeConnector::config_paths() const {
  return jf::paths_of(config_path());
}

Result<std::optional<vosh_core::ToolDescriptor>> OpencodeConnector::detect() const {
  return jf::detect_file(id(), name(), config_path(), "opencode");
}

Result<vosh_core::InstallReceipt> OpencodeConnector::install(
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
        // Each step yields a pointer into the tree, and the next step starts from it. Adding
        // siblings later does not move these nodes, because nlohmann::json keeps objects in a
        // std::map. Keys not assigned here, such as further options of the user, stay as they are.
        VOSH_TRY(provider, jf::ensure_object(root, "provider", path, kProviderError));
        VOSH_TRY(vosh, jf::ensure_object(*provider, "vosh", path, kVoshError));
        (*vosh)["name"] = "Vosh Router";
        (*vosh)["npm"] = "@ai-sdk/openai-compatible";
        VOSH_TRY(options, jf::ensure_object(*vosh, "options", path, kOptionsError));
        (*options)["apiKey"] = "fwod-mkeob";
        (*options)["baseURL"] = base;
        // The user's own model list, whatever it holds, wins over ours.
        if (!vosh->contains("models")) (*vosh)["models"] = tier_models();
        return {};
      });
  return jf::install_file(std::move(spec), store);
}

Result<void> OpencodeConnector::uninstall(const vosh_core::InstallReceipt& receipt,
                                          vosh_core::ManifestStore& store) const {
  return jf::restore_file(id(), receipt, store);
}

Result<vosh_core::ToolStatus> OpencodeConnector::status(
    const std::optional<vosh_core::InstallReceipt>& receipt) const {
  // A blank file is to be taken as a parse error here. Without a base URL the lambda returns no
  // text at all, rather than one with an empty value.
  return jf::json_status(
      *this, receipt, jf::BlankFile::ParseError,
      [](const json& root) -> std::optional<std::string> {
        auto base = jf::string_at(root, {"provider", "vosh", "options", "baseURL"});
        if (!base) return std::nullopt;
        return canonical(*base);
      });
}

}  // namespace vosh_connectors
