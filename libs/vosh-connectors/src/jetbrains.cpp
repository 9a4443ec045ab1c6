#include "jetbrains.hpp"

#include <dirent.h>

#include <cerrno>

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "formats/xml_text.hpp"
#include "vosh_connectors/lifecycle.hpp"
#include "vosh_connectors/util.hpp"
#include "vosh_core/fs.hpp"
#include "vosh_core/paths.hpp"

namespace vosh_connectors {

namespace fs = std::filesystem;
using vosh_core::fail;
using vosh_core::InstallReceipt;
using vosh_core::Result;
using vosh_core::ToolStatus;
using vosh_core::VoshError;

namespace {

constexpr std::string_view kComponent = "OpenAIClientService";
constexpr std::string_view kOption = "endpoint";
// Counted over the whole listing and not reset by a good entry: the 17th failed read ends the
// walk.
constexpr int kMaxEntryFailures = 16;

std::string canonical(std::string_view base) {
  return fmt::format("endpoint={}", base);
}

// The names written here must equal kComponent and kOption, or component_body and endpoint_value
// would not find the block again.
std::string component_block(std::string_view base) {
  return fmt::format(
      "  <component name=\"OpenAIClientService\">\n"
      "    <option name=\"endpoint\" value=\"{}\" />\n"
      "  </component>\n",
      base);
}

std::optional<xml_text::Span> component_body(std::string_view text) {
  return xml_text::find_named_element_body(text, "component", kComponent);
}

// The span counts from the start of body, not of the file; callers add the body's own offset to
// reach the file text.
std::optional<xml_text::Span> endpoint_value(std::string_view body) {
  return xml_text::find_named_attr_value(body, "option", kOption, "value");
}

// Symlinks are followed, so a link to a product directory counts. An error, such as a dangling
// link, reads as false and does not throw.
bool is_dir_followed(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

// A digit must follow the prefix: with a prefix "Foo", "Foo2024.1" gives "2024.1", while "Foo" and
// "FooBar1" give nothing. A failed check moves on to the next prefix, since a longer one may still
// fit the same name.
std::optional<std::string> JetBrainsConnector::product_version(std::string_view dir_name) {
  if (!vosh_core::is_valid_utf8(dir_name)) return std::nullopt;
  for (std::string_view prefix : JETBRAINS_PRODUCT_PREFIXES) {
    if (dir_name.size() <= prefix.size() || !dir_name.starts_with(prefix)) continue;
    const char next = dir_name[prefix.size()];
    if (next < '0' || next > '9') continue;
    return std::string(dir_name.substr(prefix.size()));
  }
  return std::nullopt;
}

std::vector<fs::path> JetBrainsConnector::discover_xml_paths() {
  std::vector<fs::path> found;
  auto home = vosh_core::home_dir();
  if (!home) return found;
  const fs::path base = *home / ".config" / "JetBrains";
  // readdir rather than a directory_iterator: the iterator ends at the first
  // entry it fails on, where an unreadable entry is only skipped here.
  DIR* listing = ::opendir(base.c_str());
  if (listing == nullptr) return found;
  int failures = 0;
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // has to be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      // A failure that repeats at the same place would never end the walk.
      if (errno == 0 || ++failures > kMaxEntryFailures) break;
      continue;
    }
    // The view points into the directory entry, which the next readdir may overwrite; what is kept
    // from it is copied into paths.
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    fs::path dir = base / name;
    if (!product_version(name) || !is_dir_followed(dir)) continue;
    fs::path xml = dir / "options" / "ai-assistant.xml";
    if (path_exists(xml)) found.push_back(std::move(xml));
  }
  ::closedir(listing);
  // readdir gives no fixed order. Sorting makes the first path, which detect reports as the config
  // path, the same from call to call.
  std::sort(found.begin(), found.end());
  return found;
}

// Takes the narrowest edit that fits: replace the value, else add the option to the component,
// else add the component to the application element, else start a new document.
std::string JetBrainsConnector::splice_endpoint(std::string_view text, std::string_view base) {
  std::string out;
  if (auto body = component_body(text)) {
    const std::string_view inner = text.substr(body->first, body->second - body->first);
    if (auto value = endpoint_value(inner)) {
      // Value offsets are relative to the body: with the body at 100 and the value at 20 to 30,
      // characters 120 to 130 of the text are replaced.
      out.append(text.substr(0, body->first + value->first));
      out.append(base);
      out.append(text.substr(body->first + value->second));
      return out;
    }
    const std::string line = fmt::format("{}<option name=\"endpoint\" value=\"{}\" />\n",
                                         xml_text::body_indent(inner, "    "), base);
    // The new option goes in at the end of the body, right before the component's closing tag,
    // after the options already there.
    out.append(text.substr(0, body->second));
    out.append(line);
    out.append(text.substr(body->second));
    return out;
  }
  // Searched from the end, so the component lands inside the element just before its last closing
  // tag.
  const std::size_t app = text.rfind("</application>");
  if (app != std::string_view::npos) {
    out.append(text.substr(0, app));
    out.append(component_block(base));
    out.append(text.substr(app));
    return out;
  }
  // An empty text ends up here and becomes a complete document.
  return "<application>\n" + component_block(base) + "</application>\n";
}

std::optional<std::string> JetBrainsConnector::endpoint_of(std::string_view text) {
  auto body = component_body(text);
  if (!body) return std::nullopt;
  const std::string_view inner = text.substr(body->first, body->second - body->first);
  auto value = endpoint_value(inner);
  if (!value) return std::nullopt;
  return std::string(inner.substr(value->first, value->second - value->first));
}

std::string JetBrainsConnector::managed_block_hash(std::string_view base) {
  return vosh_core::sha256_hex(canonical(base));
}

std::vector<fs::path> JetBrainsConnector::config_paths() const {
  return discover_xml_paths();
}

Result<std::optional<vosh_core::ToolDescriptor>> JetBrainsConnector::detect() const {
  std::vector<fs::path> paths = discover_xml_paths();
  if (paths.empty()) return std::optional<vosh_core::ToolDescriptor>{};
  // Versions compare as text; products are not told apart.
  std::optional<std::string> version;
  for (const auto& p : paths) {
    // The path is the product directory, then "options", then the file, so two steps up lead to
    // the name that carries the version.
    auto v = product_version(p.parent_path().parent_path().filename().native());
    // As text, "2024.3" ranks above "2024.10", because "3" sorts after "1".
    if (v && (!version || *v > *version)) version = std::move(v);
  }
  vosh_core::ToolDescriptor d;
  d.id = id();
  d.name = name();
  d.version = std::move(version);
  d.config_path = paths.front();
  d.extra_paths.assign(paths.begin() + 1, paths.end());
  return std::optional<vosh_core::ToolDescriptor>(std::move(d));
}

Result<InstallReceipt> JetBrainsConnector::install(const vosh_core::ProxyConfig& cfg,
                                                   vosh_core::ManifestStore& store) const {
  std::vector<fs::path> paths = discover_xml_paths();
  if (paths.empty()) return fail(VoshError::ToolNotFound{"jetbrains"});
  const std::string base = openai_compat_base(cfg);

  InstallPlan plan;
  plan.tool = id();
  plan.proxy_base = base;
  plan.canonical = canonical(base);
  for (const auto& p : paths) {
    // Each producer holds its own copy of the path and base, and reads its file only when it runs.
    plan.files.push_back(FileWrite{p, [p, base]() -> Result<std::string> {
                                     VOSH_TRY(text, read_or_empty(p));
                                     return splice_endpoint(text, base);
                                   }});
  }
  return run_install(std::move(plan), store);
}

Result<void> JetBrainsConnector::uninstall(const InstallReceipt& receipt,
                                           vosh_core::ManifestStore& store) const {
  // The listing is joined with the receipt's path, so the recorded file is restored even when
  // discovery no longer finds it.
  std::vector<fs::path> paths = discover_xml_paths();
  paths.push_back(receipt.config_path);
  std::sort(paths.begin(), paths.end());
  // unique removes only neighbouring duplicates, hence the sort before it; otherwise the receipt's
  // file could be restored twice.
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  for (const auto& p : paths) {
    // An error other than a missing backup stops the loop, leaving the files after it as they are.
    auto r = store.restore(id(), p);
    // A file that appeared after the first install has nothing to go back to.
    if (!r && r.error().kind() != VoshError::Kind::BackupMissing) return r;
  }
  return {};
}

Result<ToolStatus> JetBrainsConnector::status(const std::optional<InstallReceipt>& receipt) const {
  return status_of_written(receipt, {});
}

Result<ToolStatus> JetBrainsConnector::status_of_written(
    const std::optional<InstallReceipt>& receipt, const std::vector<fs::path>& written) const {
  if (!receipt) return status_without_receipt(*this);
  // The files the connects wrote: an IDE installed since has none of the
  // wiring, and one removed since holds nothing to read.
  std::vector<fs::path> paths;
  for (const auto& p : written)
    if (path_exists(p)) paths.push_back(p);
  if (written.empty()) paths = discover_xml_paths();
  if (paths.empty()) return ToolStatus::Disconnected;
  if (managed_block_hash(receipt->proxy_base) != receipt->managed_hash) return ToolStatus::Drifted;
  bool unwired = false;
  for (const auto& p : paths) {
    if (!path_exists(p)) {
      unwired = true;
      continue;
    }
    // Status reports; an unreadable file is simply not wired.
    auto text = read_or_empty(p);
    auto value = endpoint_of(text ? *text : std::string());
    if (!value) {
      unwired = true;
    } else if (*value != receipt->proxy_base) {
      return ToolStatus::Drifted;
    }
  }
  return unwired ? ToolStatus::Disconnected : ToolStatus::Routed;
}

}  // namespace vosh_connectors
