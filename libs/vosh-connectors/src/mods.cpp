/*
 * Adds a proxy API with one model to the YAML config of the mods tool, and can check or undo that.
 * Install and status both load the file through read_root, so they accept and reject the same root
 * shapes. The install producer edits the parsed tree and renders it whole, and run_install
 * receives it along with a canonical string. Status rebuilds that string from the address found in
 * the file and compares it with the receipt, while uninstall asks the store to restore the file.
 */
#include "mods.hpp"

#include <fmt/format.h>

#include "vosh_connectors/lifecycle.hpp"
#include "vosh_connectors/util.hpp"

namespace vosh_connectors {

namespace fs = std::filesystem;
using vosh_core::fail;
using vosh_core::Result;
using vosh_core::ToolStatus;
using vosh_core::VoshError;

std::optional<fs::path> ModsConnector::config_path() {
  auto base = xdg_config_base();
  if (!base) return std::nullopt;
  return *base / "mods" / "mods.yml";
}

// For base B this is "vosh|B|vosh-auto". The API key and the model's settings are left out, so
// editing those does not change the outcome of status.
std::string ModsConnector::managed_canonical(std::string_view base) {
  return fmt::format("{}|{}|{}", "vosh", base, "vosh-auto");
}

Result<yaml::Value> ModsConnector::read_root(const fs::path& path) {
  VOSH_TRY(text, read_or_empty(path));
  if (trim_unicode_space(text).empty()) return yaml::Value::mapping();
  auto root = yaml::parse(text);
  if (!root) {
    return fail(VoshError::other("mods config YAML parse failed: " + root.error().display()));
  }
  if (root->is_null()) return yaml::Value::mapping();
  // Refusing a list, a scalar or a tagged root keeps install from replacing content of an
  // unexpected shape with its own mapping.
  if (!root->is_mapping() || root->tagged()) {
    return fail(VoshError::other("mods config root is not a YAML mapping"));
  }
  return std::move(*root);
}

std::vector<fs::path> ModsConnector::config_paths() const {
  auto path = config_path();
  if (!path) return {};
  return {*path};
}

Result<std::optional<vosh_core::ToolDescriptor>> ModsConnector::detect() const {
  auto path = config_path();
  if (!path) return std::optional<vosh_core::ToolDescriptor>();
  return detect_tool(id(), name(), *path, {}, "mods");
}

Result<vosh_core::InstallReceipt> ModsConnector::install(const vosh_core::ProxyConfig& cfg,
                                                         vosh_core::ManifestStore& store) const {
  auto path = config_path();
  if (!path) return fail(VoshError::other("cannot resolve mods config path"));
  std::string base = openai_compat_base(cfg);
  fs::path file = *path;
  std::string api_key = cfg.api_key;
  // Captures copies, and reads the file when it is called rather than when it is created, so the
  // edit applies to the content of that moment.
  auto produce = [file, base, api_key]() -> Result<std::string> {
    VOSH_TRY(root, read_root(file));
    const yaml::Value* apis = root.find("apis");
    // After this step "apis" is a plain mapping. If it was missing, a scalar, a list or tagged, it
    // is replaced by an empty mapping and its former value is not kept.
    if (apis == nullptr || !apis->is_mapping() || apis->tagged()) {
      root.set("apis", yaml::Value::mapping());
    }
    // The entry is built from the inside out, because each finished mapping is moved into its
    // parent: model settings into models, models into the entry, the entry into "apis".
    yaml::Value auto_model = yaml::Value::mapping();
    auto_model.set("aliases", yaml::Value::sequence({yaml::Value::string("vosh")}));
    auto_model.set("max-input-chars", yaml::Value::integer(800000));
    yaml::Value models = yaml::Value::mapping();
    models.set("vosh-auto", std::move(auto_model));
    yaml::Value entry = yaml::Value::mapping();
    entry.set("base-url", yaml::Value::string(base));
    entry.set("api-key", yaml::Value::string(api_key));
    entry.set("models", std::move(models));
    // Looked up again instead of reusing the pointer from above, which may be null or outdated
    // once set has run. It can't be null here, and the other APIs in the mapping stay.
    root.find("apis")->set("vosh", std::move(entry));

    auto text = yaml::render(root);
    if (!text) {
      return fail(VoshError::other("mods config serialize failed: " + text.error().display()));
    }
    return std::move(*text);
  };
  InstallPlan plan{id(), {FileWrite{file, produce}}, base, managed_canonical(base)};
  return run_install(std::move(plan), store);
}

// Restores the path recorded at install time, even if the config base now resolves elsewhere.
Result<void> ModsConnector::uninstall(const vosh_core::InstallReceipt& receipt,
                                      vosh_core::ManifestStore& store) const {
  return store.restore(id(), receipt.config_path);
}

Result<ToolStatus> ModsConnector::status(
    const std::optional<vosh_core::InstallReceipt>& receipt) const {
  if (!receipt) return status_without_receipt(*this);
  if (!path_exists(receipt->config_path)) return ToolStatus::Disconnected;
  // An unreadable or malformed file, or one with a wrong root, is returned as an error; a blank
  // one gives an empty mapping and ends as Disconnected below.
  VOSH_TRY(root, read_root(receipt->config_path));
  // Tags are followed: a tagged mapping still counts here.
  const yaml::Value* apis = root.find("apis");
  if (apis == nullptr || !apis->is_mapping()) return ToolStatus::Disconnected;
  const yaml::Value* entry = apis->find("vosh");
  if (entry == nullptr || !entry->is_mapping()) return ToolStatus::Disconnected;
  std::string base;
  // With no usable string the base stays empty and is still compared with the receipt.
  if (const yaml::Value* b = entry->find("base-url")) base = b->as_string().value_or("");
  const yaml::Value* models = entry->find("models");
  // The address alone isn't enough: an entry whose "vosh-auto" model is gone counts as
  // Disconnected even if base-url still matches.
  if (models == nullptr || !models->is_mapping() || models->find("vosh-auto") == nullptr) {
    return ToolStatus::Disconnected;
  }
  return compare_hash(managed_canonical(base), *receipt);
}

}  // namespace vosh_connectors
