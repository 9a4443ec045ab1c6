/*
 * Points Hermes at the proxy through one marked block in its YAML config. install builds the block
 * from the base URL and API key, and its producer merges it into the file's current text with
 * upsert_block. uninstall restores the file named in the receipt. status takes base_url back out
 * of the block and compares it through the same canonical text that install recorded, so block and
 * status must agree on how that line is written.
 */
#include "hermes.hpp"

#include <cstdlib>

#include "formats/yaml_writer.hpp"
#include "vosh_connectors/lifecycle.hpp"
#include "vosh_connectors/util.hpp"
#include "vosh_core/paths.hpp"

namespace vosh_connectors {

namespace fs = std::filesystem;
using vosh_core::fail;
using vosh_core::Result;
using vosh_core::ToolStatus;
using vosh_core::VoshError;

std::optional<fs::path> HermesConnector::config_path() {
  const char* env = std::getenv("HERMES_HOME");
  if (env != nullptr && *env != '\0') return fs::path(env) / "config.yaml";
  auto home = vosh_core::home_dir();
  if (!home) return std::nullopt;
  return *home / ".hermes" / "config.yaml";
}

std::string HermesConnector::block(std::string_view base, std::string_view api_key) {
  // Escaped for a double-quoted YAML scalar so a key holding '"' or '\'
  // cannot break the file; well-formed keys come out unchanged.
  std::string out(MANAGED_BLOCK_START);
  out += "\nmodel:\n  provider: \"custom\"\n  base_url: \"";
  out += yaml::escape_double_quoted(base);
  out += "\"\n  api_key: \"";
  out += yaml::escape_double_quoted(api_key);
  out += "\"\n";
  out += MANAGED_BLOCK_END;
  return out;
}

// Holds the base URL only, so a different API key in the block does not change what status
// compares.
std::string HermesConnector::canonical(std::string_view base) {
  return "model.base_url=" + std::string(base);
}

std::vector<fs::path> HermesConnector::config_paths() const {
  auto path = config_path();
  if (!path) return {};
  return {*path};
}

Result<std::optional<vosh_core::ToolDescriptor>> HermesConnector::detect() const {
  auto path = config_path();
  if (!path) return std::optional<vosh_core::ToolDescriptor>();
  return detect_tool(id(), name(), *path, {}, "hermes");
}

Result<vosh_core::InstallReceipt> HermesConnector::install(const vosh_core::ProxyConfig& cfg,
                                                           vosh_core::ManifestStore& store) const {
  auto path = config_path();
  if (!path) return fail(VoshError::other("cannot resolve hermes config path"));
  std::string base = openai_compat_base(cfg);
  std::string text_block = block(base, cfg.api_key);
  fs::path file = *path;
  InstallPlan plan{id(),
                   {FileWrite{file,
                              [file, text_block]() -> Result<std::string> {
                                // Read inside the producer, so the block is merged into the text
                                // the file has when the write is carried out.
                                VOSH_TRY(text, read_or_empty(file));
                                return upsert_block(text, text_block);
                              }}},
                   base,
                   canonical(base)};
  return run_install(std::move(plan), store);
}

Result<void> HermesConnector::uninstall(const vosh_core::InstallReceipt& receipt,
                                        vosh_core::ManifestStore& store) const {
  return store.restore(id(), receipt.config_path);
}

Result<ToolStatus> HermesConnector::status(
    const std::optional<vosh_core::InstallReceipt>& receipt) const {
  if (!receipt) return status_without_receipt(*this);
  if (!path_exists(receipt->config_path)) return ToolStatus::Disconnected;
  VOSH_TRY(text, read_or_empty(receipt->config_path));
  auto managed = managed_block_text(text);
  if (!managed) return ToolStatus::Disconnected;

  // Stays empty when the block has no base_url line; the comparison then runs on "model.base_url="
  // alone.
  std::string value;
  std::string_view rest = *managed;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = trim_unicode_space(rest.substr(0, nl));
    // The last line may lack a newline; rest then becomes empty, which ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    constexpr std::string_view kKey = "base_url:";
    if (!line.starts_with(kKey)) continue;
    std::string_view v = trim_unicode_space(line.substr(kKey.size()));
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    value = v;
    break;
  }
  return compare_hash(canonical(value), *receipt);
}

}  // namespace vosh_connectors
