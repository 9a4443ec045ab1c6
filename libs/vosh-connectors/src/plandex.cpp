/*
 * Adds the router to Plandex's custom-models.json as a provider entry plus a model entry that
 * refers to it, and later checks both. The file lies in an account directory, so account_dir must
 * first settle on one account, and install stops with an error when there are several. The rewrite
 * step swaps the two array elements for fresh ones and keeps the others. managed_canonical spells
 * the expected values in one line, canonical_in spells those found in the file, and status
 * compares the found line with the receipt.
 */
#include "plandex.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "json_family.hpp"
#include "vosh_connectors/lifecycle.hpp"
#include "vosh_connectors/util.hpp"
#include "vosh_core/fs.hpp"
#include "vosh_core/json.hpp"
#include "vosh_core/paths.hpp"

namespace vosh_connectors {

namespace fs = std::filesystem;
namespace jf = json_family;
using nlohmann::json;
using vosh_core::fail;
using vosh_core::Result;
using vosh_core::VoshError;

namespace {

constexpr std::string_view kProvider = "vosh";
constexpr std::string_view kModel = "vosh-auto";
constexpr std::string_view kPublisher = "custom";
constexpr std::string_view kFormat = "xml";
// These limits go both into the file through model_entry and into managed_canonical, so a new
// value takes effect in both. They must fit a signed 64-bit integer, the type canonical() takes.
constexpr std::uint64_t kMaxTokens = 200000;
constexpr std::uint64_t kMaxConvoTokens = 150000;
constexpr std::uint64_t kMaxOutputTokens = 32000;
constexpr std::uint64_t kReservedOutputTokens = 16000;

// Callers put this text behind a prefix of their own, so a Json error gives its bare text and
// other kinds their display form.
std::string wrapped_text(const VoshError& e) {
  const auto* j = e.get<VoshError::Json>();
  return j != nullptr ? j->text : e.display();
}

// The file's root object: a blank text is an empty object; JSON faults and
// a root of another type are Other.
Result<json> parse_root(std::string_view text) {
  if (trim_unicode_space(text).empty()) return json::object();
  auto doc = vosh_core::parse_json(text);
  if (!doc)
    return fail(VoshError::other(
        fmt::format("plandex custom-models.json parse failed: {}", wrapped_text(doc.error()))));
  if (!doc->is_object())
    return fail(VoshError::other("plandex custom-models.json root is not an object"));
  return std::move(*doc);
}

// False for a non-object, a missing field or a field that is not a string, so upsert_array keeps
// such elements untouched. The string test must come before get_ref, which throws on another type.
bool matches(const json& element, const char* field, std::string_view value) {
  if (!element.is_object()) return false;
  auto it = element.find(field);
  return it != element.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// Drops every object element whose `field` is `value` and appends `entry`;
// a member that is not an array becomes one.
void upsert_array(json& root, const char* key, const char* field, std::string_view value,
                  json entry) {
  // A missing key appears as null through operator[] and then becomes an empty array like any
  // other non-array value.
  json& list = root[key];
  if (!list.is_array()) list = json::array();
  json kept = json::array();
  for (json& element : list) {
    // Moving leaves nulls behind in `list`, which is harmless because the whole list is replaced
    // below. Names [a, vosh, b, vosh] end as [a, b, vosh]: duplicates collapse into one new entry
    // at the end, and fields a user added to the old ones go with them.
    if (!matches(element, field, value)) kept.push_back(std::move(element));
  }
  kept.push_back(std::move(entry));
  list = std::move(kept);
}

// Returns a pointer into `root`, valid as long as `root` lives and the array is not changed. With
// duplicates the earliest in the file counts.
const json* first_match(const json& root, const char* key, const char* field,
                        std::string_view value) {
  auto list = root.find(key);
  if (list == root.end() || !list->is_array()) return nullptr;
  for (const json& element : *list) {
    if (matches(element, field, value)) return &element;
  }
  return nullptr;
}

std::string text_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A token limit as the file holds it; -1 for anything but a 64-bit signed integer.
std::int64_t limit_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return -1;
  // Must precede the integer test, which is also true for unsigned numbers. Without the range
  // check 9223372036854775808 would turn negative; here it gives -1. A fraction such as 200000.0
  // is not an integer and gives -1 as well.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return -1;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return -1;
}

// The four limits are neighbours of one type, so swapped arguments would compile unnoticed; note
// that the conversation limit comes last. With base B the installed text is
// vosh|B|vosh-auto|custom|200000|32000|16000|150000|xml|vosh|vosh-auto. Provider, model id and
// publisher come from the constants, so an edited publisher in the file does not show.
std::string canonical(std::string_view base, std::int64_t max_tokens, std::int64_t max_output,
                      std::int64_t reserved_output, std::int64_t max_convo, std::string_view format,
                      std::string_view custom_provider, std::string_view model_name) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", kProvider, base, kModel, kPublisher,
                     max_tokens, max_output, reserved_output, max_convo, format, custom_provider,
                     model_name);
}

std::optional<std::string> canonical_in(const json& root) {
  const json* provider = first_match(root, "providers", "name", kProvider);
  const json* model = first_match(root, "models", "modelId", kModel);
  // Both halves are needed: a provider without its model, or the reverse, counts as not installed.
  if (provider == nullptr || model == nullptr) return std::nullopt;
  std::string custom_provider;
  std::string model_name;
  // Looks at the first inner provider alone, so one placed ahead of ours changes the text. If
  // there is none, both parts stay empty and the text differs from the installed one instead of
  // being absent.
  if (auto inner = model->find("providers");
      inner != model->end() && inner->is_array() && !inner->empty() && inner->front().is_object()) {
    custom_provider = text_member(inner->front(), "customProvider");
    model_name = text_member(inner->front(), "modelName");
  }
  return canonical(text_member(*provider, "baseUrl"), limit_member(*model, "maxTokens"),
                   limit_member(*model, "maxOutputTokens"),
                   limit_member(*model, "reservedOutputTokens"),
                   limit_member(*model, "defaultMaxConvoTokens"),
                   text_member(*model, "preferredOutputFormat"), custom_provider, model_name);
}

json provider_entry(const std::string& base) {
  return {{"name", std::string(kProvider)}, {"baseUrl", base}, {"apiKeyEnvVar", "VOSH_API_KEY"}};
}

// customProvider must equal the name in provider_entry, as that is what ties the model to the
// provider; both use kProvider.
json model_entry() {
  return {{"modelId", std::string(kModel)},
          {"publisher", std::string(kPublisher)},
          {"maxTokens", kMaxTokens},
          {"defaultMaxConvoTokens", kMaxConvoTokens},
          {"maxOutputTokens", kMaxOutputTokens},
          {"reservedOutputTokens", kReservedOutputTokens},
          {"preferredOutputFormat", std::string(kFormat)},
          {"providers", json::array({{{"provider", "custom"},
                                      {"customProvider", std::string(kProvider)},
                                      {"modelName", std::string(kModel)}}})}};
}

}  // namespace

std::optional<fs::path> PlandexConnector::home_dir() {
  // A variable set to the empty text still decides and gives an empty path.
  if (const char* v = std::getenv("PLANDEX_HOME")) return fs::path(v);
  // The qualification matters: a plain home_dir() would call this member again.
  auto home = vosh_core::home_dir();
  if (!home) return std::nullopt;
  return *home / ".plandex-home-v2";
}

Result<fs::path> PlandexConnector::account_dir(const fs::path& home) {
  const fs::path accounts = home / "accounts";
  std::error_code ec;
  // A missing directory, or one whose type cannot be read, is handled like one without accounts.
  if (!fs::is_directory(accounts, ec)) return accounts / "default";
  fs::directory_iterator it(accounts, ec);
  if (ec) return fail(VoshError::io(ec));
  std::vector<fs::path> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A separate error code, so an entry whose type cannot be read is skipped and `ec` stays
    // reserved for the iteration. symlink_status does not follow links, so a link to a directory
    // is not counted as an account.
    std::error_code type_ec;
    const auto st = it->symlink_status(type_ec);
    if (!type_ec && fs::is_directory(st)) found.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator and so leaves the loop quietly.
  // Without this check a list cut short after one account would pass for a single account.
  if (ec) return fail(VoshError::io(ec));
  if (found.empty()) return accounts / "default";
  if (found.size() == 1) return found.front();
  return fail(VoshError::other(fmt::format(
      "plandex has {} accounts under {}; cannot pick one automatically. Connect Plandex manually "
      "or sign out of extra accounts.",
      found.size(), vosh_core::display_path(accounts))));
}

std::optional<fs::path> PlandexConnector::config_path() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  auto account = account_dir(*home);
  // The reason is dropped here, so several accounts look the same as no path. install calls
  // account_dir itself to keep the message.
  if (!account) return std::nullopt;
  return *account / "custom-models.json";
}

std::string PlandexConnector::managed_canonical(std::string_view base) {
  return canonical(base, kMaxTokens, kMaxOutputTokens, kReservedOutputTokens, kMaxConvoTokens,
                   kFormat, kProvider, kModel);
}

std::vector<fs::path> PlandexConnector::config_paths() const {
  return jf::paths_of(config_path());
}

Result<std::optional<vosh_core::ToolDescriptor>> PlandexConnector::detect() const {
  auto home = home_dir();
  if (!home) return std::nullopt;
  if (!path_exists(*home) && !which_binary("plandex") && !which_binary("pdx")) return std::nullopt;
  // With several accounts there is no config path, and the accounts directory is shown in its
  // place.
  fs::path shown = config_path().value_or(*home / "accounts");
  return vosh_core::ToolDescriptor{id(), name(), std::nullopt, std::move(shown), {}};
}

Result<vosh_core::InstallReceipt> PlandexConnector::install(const vosh_core::ProxyConfig& cfg,
                                                            vosh_core::ManifestStore& store) const {
  auto home = home_dir();
  if (!home) return fail(VoshError::other("cannot resolve plandex home dir"));
  VOSH_TRY(account, account_dir(*home));

  const std::string base = openai_compat_base(cfg);
  jf::FileInstall spec;
  spec.tool = id();
  // The path is settled by now, so no cannot_resolve message is set.
  spec.path = account / "custom-models.json";
  spec.proxy_base = base;
  spec.canonical = managed_canonical(base);
  spec.rewrite = [base](const fs::path&, const std::string& text) -> Result<std::string> {
    VOSH_TRY(root, parse_root(text));
    upsert_array(root, "providers", "name", kProvider, provider_entry(base));
    upsert_array(root, "models", "modelId", kModel, model_entry());
    auto out = jf::render(root);
    if (!out)
      return fail(VoshError::other(
          fmt::format("plandex config serialize failed: {}", wrapped_text(out.error()))));
    return std::move(*out);
  };
  return jf::install_file(std::move(spec), store);
}

Result<void> PlandexConnector::uninstall(const vosh_core::InstallReceipt& receipt,
                                         vosh_core::ManifestStore& store) const {
  return jf::restore_file(id(), receipt, store);
}

Result<vosh_core::ToolStatus> PlandexConnector::status(
    const std::optional<vosh_core::InstallReceipt>& receipt) const {
  if (!receipt) return status_without_receipt(*this);
  // The receipt's file, even when another account has appeared since.
  const fs::path& path = receipt->config_path;
  if (!path_exists(path)) return vosh_core::ToolStatus::Disconnected;
  // A file that cannot be parsed, or whose root is no object, is returned as an error and not as
  // disconnected.
  VOSH_TRY(text, read_or_empty(path));
  VOSH_TRY(root, parse_root(text));
  auto found = canonical_in(root);
  if (!found) return vosh_core::ToolStatus::Disconnected;
  return compare_hash(*found, *receipt);
}

}  // namespace vosh_connectors
