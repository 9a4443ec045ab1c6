/*
 * Registers a proxy endpoint with the llm command-line tool by editing two files in its config
 * directory, and can report on or undo that change. Installing hands run_install a pair of
 * producers, one per file, each of which reads the current content, merges in the managed part and
 * returns the full new text. The same canonical string is put in the install plan and rebuilt by
 * the status check from what the YAML list holds, so both sides must go through managed_canonical.
 * Undoing relies on the manifest store to restore both files by tool id and path.
 */
#include "llm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "vosh_connectors/lifecycle.hpp"
#include "vosh_connectors/util.hpp"
#include "vosh_core/json.hpp"
#include "vosh_core/paths.hpp"

namespace vosh_connectors {

namespace fs = std::filesystem;
using vosh_core::fail;
using vosh_core::Result;
using vosh_core::ToolStatus;
using vosh_core::VoshError;

namespace {

constexpr std::string_view kNoDir = "cannot resolve llm config dir";
constexpr std::string_view kModelsFile = "extra-openai-models.yaml";
constexpr std::string_view kKeysFile = "keys.json";

}  // namespace

std::optional<fs::path> LlmConnector::config_dir() {
  // An empty value counts as unset: it would put the key file in the
  // daemon's working directory.
  const char* user_path = std::getenv("LLM_USER_PATH");
  if (user_path != nullptr && *user_path != '\0') return fs::path(user_path);
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is skipped, since is_absolute is false for both; with
  // "conf" the result falls through to the path under ~/.config.
  if (xdg != nullptr && fs::path(xdg).is_absolute()) return fs::path(xdg) / "io.datasette.llm";
  auto home = vosh_core::home_dir();
  if (!home) return std::nullopt;
  return *home / ".config" / "io.datasette.llm";
}

// Blank text and a document that is just null both give an empty list, so install can append to
// the result without a special case. A root of another kind, or a tagged list, is an error rather
// than an empty list, which keeps install from replacing content it doesn't understand.
Result<std::vector<yaml::Value>> LlmConnector::read_models(const fs::path& path) {
  VOSH_TRY(text, read_or_empty(path));
  if (trim_unicode_space(text).empty()) return std::vector<yaml::Value>();
  auto root = yaml::parse(text);
  if (!root) {
    return fail(
        VoshError::other("llm extra-openai-models.yaml parse failed: " + root.error().display()));
  }
  if (root->is_null()) return std::vector<yaml::Value>();
  if (!root->is_sequence() || root->tagged()) {
    return fail(VoshError::other("llm extra-openai-models.yaml is not a YAML list"));
  }
  return std::move(root->items());
}

// Blank text gives an empty object, ready for a member to be added. Malformed JSON and a root that
// isn't an object are errors, so install stops before producing new text for the key file.
Result<nlohmann::json> LlmConnector::parse_keys(std::string_view text) {
  if (trim_unicode_space(text).empty()) return nlohmann::json::object();
  auto doc = vosh_core::parse_json(text);
  if (!doc) {
    return fail(VoshError::other("llm keys.json parse failed: " +
                                 doc.error().cause().value_or(doc.error().display())));
  }
  if (!doc->is_object()) return fail(VoshError::other("llm keys.json root is not an object"));
  return std::move(*doc);
}

// Gives nothing for an element that isn't a mapping, lacks model_id or has a non-string one. An
// empty optional never equals "vosh-auto", so the callers pass over such elements and install
// keeps them in the list.
std::optional<std::string> LlmConnector::entry_model_id(const yaml::Value& element) {
  if (!element.is_mapping()) return std::nullopt;
  const yaml::Value* id = element.find("model_id");
  if (id == nullptr) return std::nullopt;
  auto text = id->as_string();
  if (!text) return std::nullopt;
  return std::string(*text);
}

yaml::Value LlmConnector::vosh_model_entry(std::string_view base) {
  yaml::Value entry = yaml::Value::mapping();
  entry.set("model_id", yaml::Value::string("vosh-auto"));
  entry.set("model_name", yaml::Value::string("vosh-auto"));
  entry.set("api_base", yaml::Value::string(std::string(base)));
  entry.set("api_key_name", yaml::Value::string("vosh"));
  entry.set("can_stream", yaml::Value::boolean(true));
  return entry;
}

// For base B this is "vosh-auto|B|vosh". The API key is not part of it, so a different key in
// keys.json does not affect what status reports. Changing the format would make receipts of
// earlier installs stop matching.
std::string LlmConnector::managed_canonical(std::string_view base) {
  return fmt::format("{}|{}|{}", "vosh-auto", base, "vosh");
}

std::vector<fs::path> LlmConnector::config_paths() const {
  auto dir = config_dir();
  if (!dir) return {};
  return {*dir / kModelsFile, *dir / kKeysFile};
}

Result<std::optional<vosh_core::ToolDescriptor>> LlmConnector::detect() const {
  auto dir = config_dir();
  if (!dir) return std::optional<vosh_core::ToolDescriptor>();
  fs::path models = *dir / kModelsFile;
  // One sign is enough: the models file, the directory, or an llm binary. Only when all three are
  // missing is the tool reported as not found.
  if (!path_exists(models) && !path_exists(*dir) && !which_binary("llm")) {
    return std::optional<vosh_core::ToolDescriptor>();
  }
  return std::optional<vosh_core::ToolDescriptor>(
      vosh_core::ToolDescriptor{id(), name(), std::nullopt, models, {*dir / kKeysFile}});
}

Result<vosh_core::InstallReceipt> LlmConnector::install(const vosh_core::ProxyConfig& cfg,
                                                        vosh_core::ManifestStore& store) const {
  auto dir = config_dir();
  if (!dir) return fail(VoshError::other(std::string(kNoDir)));
  fs::path models = *dir / kModelsFile;
  fs::path keys = *dir / kKeysFile;
  std::string base = openai_compat_base(cfg);
  std::string api_key = cfg.api_key;

  // The producers capture their paths and values by copy, so they don't depend on the locals of
  // install.
  auto produce_models = [models, base]() -> Result<std::string> {
    VOSH_TRY(list, read_models(models));
    // Removing every match before appending leaves exactly one managed entry: [a, vosh-auto, b,
    // vosh-auto] becomes [a, b, vosh-auto]. Repeated installs therefore don't pile up entries, and
    // a changed base replaces the old one.
    std::erase_if(list, [](const yaml::Value& e) { return entry_model_id(e) == "vosh-auto"; });
    list.push_back(vosh_model_entry(base));
    auto text = yaml::render(yaml::Value::sequence(std::move(list)));
    if (!text) {
      return fail(VoshError::other("llm models serialize failed: " + text.error().display()));
    }
    return std::move(*text);
  };
  auto produce_keys = [keys, api_key]() -> Result<std::string> {
    VOSH_TRY(text, read_or_empty(keys));
    VOSH_TRY(obj, parse_keys(text));
    // Adds or overwrites this one member; the other keys in the object stay as parsed.
    obj["vosh"] = api_key;
    // dump throws when a string holds invalid UTF-8, for example in the API key, so the exception
    // is turned into an error result here.
    try {
      return obj.dump(2) + "\n";
    } catch (const std::exception& e) {
      return fail(VoshError::other("llm keys serialize failed: " + vosh_core::json_error_text(e)));
    }
  };
  InstallPlan plan{id(),
                   {FileWrite{models, produce_models}, FileWrite{keys, produce_keys}},
                   base,
                   managed_canonical(base)};
  return run_install(std::move(plan), store);
}

Result<void> LlmConnector::uninstall(const vosh_core::InstallReceipt& receipt,
                                     vosh_core::ManifestStore& store) const {
  auto dir = config_dir();
  if (!dir) return fail(VoshError::other(std::string(kNoDir)));
  // An error here returns at once, and keys.json is then not restored.
  VOSH_TRY_VOID(store.restore(id(), receipt.config_path));
  return store.restore(id(), *dir / kKeysFile);
}

Result<ToolStatus> LlmConnector::status(
    const std::optional<vosh_core::InstallReceipt>& receipt) const {
  if (!receipt) return status_without_receipt(*this);
  if (!path_exists(receipt->config_path)) return ToolStatus::Disconnected;
  // A file that can't be read or parsed makes status return an error, unlike a missing file or
  // entry, which counts as Disconnected.
  VOSH_TRY(list, read_models(receipt->config_path));
  auto it = std::find_if(list.begin(), list.end(),
                         [](const yaml::Value& e) { return entry_model_id(e) == "vosh-auto"; });
  if (it == list.end()) return ToolStatus::Disconnected;
  std::string base;
  // A missing or non-string api_base leaves base empty; the comparison still runs, with nothing
  // between the two bars.
  if (const yaml::Value* b = it->find("api_base")) base = b->as_string().value_or("");
  return compare_hash(managed_canonical(base), *receipt);
}

}  // namespace vosh_connectors
