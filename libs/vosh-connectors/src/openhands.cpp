/*
 * Edits the `llm` table of the OpenHands TOML config so that model calls go to the router, and
 * checks the result later. install wraps the edit in a closure inside an InstallPlan, and
 * run_install takes it from there. The model and base URL form the canonical text: install builds
 * it from its constants and the proxy config, status from the file, and compare_hash sets it
 * against the receipt. read_doc is the shared way into the file for both.
 */
#include "openhands.hpp"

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

constexpr std::string_view TOOL_ID = "openhands";
constexpr std::string_view DISPLAY_NAME = "OpenHands";
constexpr std::string_view NO_PATH = "cannot resolve openhands config path";
constexpr std::string_view MODEL = "openai/vosh-auto";

const TomlPath LLM{"llm"};

// The API key is left out, so a key replaced in the file does not change the text. With base B,
// install's text is llm|openai/vosh-auto|B.
std::string canonical_text(std::string_view model, std::string_view base_url) {
  return fmt::format("llm|{}|{}", model, base_url);
}

}  // namespace

std::optional<fs::path> OpenHandsConnector::config_path() {
  auto home = vosh_core::home_dir();
  if (!home) return std::nullopt;
  return *home / ".openhands" / "config.toml";
}

Result<TomlDocument> OpenHandsConnector::read_doc(const fs::path& path) {
  VOSH_TRY(text, read_or_empty(path));
  // An empty text is a valid TOML document without `llm`, so install can start from nothing. The
  // path goes along for the parser's use.
  return TomlDocument::parse(text, path);
}

vosh_core::ToolId OpenHandsConnector::id() const {
  return vosh_core::ToolId(std::string(TOOL_ID));
}

std::string OpenHandsConnector::name() const {
  return std::string(DISPLAY_NAME);
}

std::vector<fs::path> OpenHandsConnector::config_paths() const {
  auto config = config_path();
  if (!config) return {};
  return {*config};
}

Result<std::optional<vosh_core::ToolDescriptor>> OpenHandsConnector::detect() const {
  auto config = config_path();
  // No home directory means success with no tool found, while install reports the same case as an
  // error.
  if (!config) return std::nullopt;
  return detect_tool(id(), DISPLAY_NAME, *config, {}, "openhands");
}

Result<InstallReceipt> OpenHandsConnector::install(const vosh_core::ProxyConfig& cfg,
                                                   vosh_core::ManifestStore& store) const {
  auto config = config_path();
  if (!config) return fail(VoshError::other(std::string(NO_PATH)));

  std::string base = openai_compat_base(cfg);
  InstallPlan plan;
  plan.tool = id();
  plan.proxy_base = base;
  plan.canonical = canonical_text(MODEL, base);
  // The closure reads the file when it is run, not while the plan is built, and carries copies of
  // path, base and key for that. A failing step returns early, so no half-edited text comes out.
  plan.files.push_back(
      FileWrite{*config, [path = *config, base, key = cfg.api_key]() -> Result<std::string> {
                  VOSH_TRY(doc, read_doc(path));
                  TomlKind k = doc.kind(LLM);
                  // The table has to exist before the values are set in it. An `llm` of another
                  // type is refused rather than overwritten, since that would discard what the
                  // user put there.
                  if (k == TomlKind::Absent) {
                    VOSH_TRY_VOID(doc.insert_table(LLM));
                  } else if (!is_table(k)) {
                    return fail(VoshError::config_parse(
                        path, "`llm` exists in config.toml but is not a table"));
                  }
                  VOSH_TRY_VOID(doc.set_value(LLM, "model", std::string(MODEL)));
                  VOSH_TRY_VOID(doc.set_value(LLM, "base_url", base));
                  VOSH_TRY_VOID(doc.set_value(LLM, "api_key", key));
                  return doc.render();
                }});
  return run_install(std::move(plan), store);
}

Result<void> OpenHandsConnector::uninstall(const InstallReceipt& receipt,
                                           vosh_core::ManifestStore& store) const {
  // Uses the path in the receipt, so the file put back is the one written, even if the home
  // directory has changed since.
  return store.restore(id(), receipt.config_path);
}

Result<ToolStatus> OpenHandsConnector::status(const std::optional<InstallReceipt>& receipt) const {
  if (!receipt) return status_without_receipt(*this);
  const fs::path& file = receipt->config_path;
  if (!path_exists(file)) return ToolStatus::Disconnected;
  VOSH_TRY(doc, read_doc(file));
  // An `llm` that is not a table is an error for install, but here it just means the tool is not
  // connected.
  if (!is_table(doc.kind(LLM))) return ToolStatus::Disconnected;
  std::string model = doc.get_string({"llm", "model"}).value_or("");
  auto base_url = doc.get_string({"llm", "base_url"});
  // A missing or empty value counts as disconnected. A different but filled one, such as model
  // "x", goes on to the comparison as llm|x|B.
  if (!base_url || model.empty() || base_url->empty()) return ToolStatus::Disconnected;
  return compare_hash(canonical_text(model, *base_url), *receipt);
}

}  // namespace vosh_connectors
