/*
 * Routes Goose through the local proxy by writing a provider JSON document and pointing two root
 * keys of config.yaml at it. install hands both writes to run_install as producers that build
 * their content when called. The YAML is edited line by line instead of being parsed, so other
 * keys and comments keep their text. uninstall restores the YAML first, then the provider
 * document. status reads the base_url back from the provider document and compares its hash with
 * the one in the receipt.
 */
#include "goose.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "vosh_connectors/lifecycle.hpp"
#include "vosh_connectors/util.hpp"
#include "vosh_core/fs.hpp"
#include "vosh_core/json.hpp"
#include "vosh_core/paths.hpp"

namespace vosh_connectors {

namespace fs = std::filesystem;
using vosh_core::fail;
using vosh_core::Result;
using vosh_core::ToolStatus;
using vosh_core::VoshError;

namespace {

// Cuts text into lines without their endings; a final newline adds no empty line, so "a\r\nb\n"
// gives "a" and "b". The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Lines that carry a root key's value below the key line: indented lines
// and the dash entries of a sequence written at the key's own column.
bool is_value_line(std::string_view line) {
  // A dash counts only when alone or followed by a space or tab, so the document marker "---" ends
  // a value instead of being swallowed with it.
  if (line.starts_with(' ') || line.starts_with('\t')) return true;
  return line == "-" || line.starts_with("- ") || line.starts_with("-\t");
}

// Blank and column-0 comment lines may sit inside a value without ending it.
bool is_neutral_line(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos || line.starts_with('#');
}

// The anchor ("&name") among the node properties that open a value, or
// empty. Tags ("!tag") may stand before or after it.
std::string_view leading_anchor(std::string_view value) {
  // Each round skips one tag, and the anchor comes back with its "&": " !!str &p x" first drops
  // "!!str", then yields "&p". A lone "&" or a value that opens with other text yields nothing.
  for (;;) {
    const std::size_t start = value.find_first_not_of(" \t");
    if (start == std::string_view::npos || (value[start] != '&' && value[start] != '!')) return {};
    std::size_t end = value.find_first_of(" \t,[]{}", start);
    if (end == std::string_view::npos) end = value.size();
    if (value[start] == '&') return end > start + 1 ? value.substr(start, end - start) : "";
    value.remove_prefix(end);
  }
}

}  // namespace

std::optional<fs::path> GooseConnector::goose_dir() {
  auto home = vosh_core::home_dir();
  if (!home) return std::nullopt;
  return *home / ".config" / "goose";
}

std::optional<fs::path> GooseConnector::provider_json_path() {
  auto dir = goose_dir();
  if (!dir) return std::nullopt;
  return *dir / "custom_providers" / "vosh.json";
}

std::string GooseConnector::provider_base_url(std::uint16_t port) {
  return vosh_core::proxy_base_url(port) + "/v1/chat/completions";
}

nlohmann::json GooseConnector::provider_json(std::string_view base_url) {
  // The one-element list below is built with json::array because nlohmann may take a braced single
  // object as that object itself, not as an array holding it.
  nlohmann::json model = {{"context_limit", 200000}, {"name", "vosh-auto"}};
  return nlohmann::json{
      {"api_key_env", "VOSH_API_KEY"},
      {"base_url", std::string(base_url)},
      {"description", "Vosh Router (Stirrow) \u2014 smart cross-provider routing."},
      {"display_name", "Vosh"},
      {"engine", "openai"},
      {"models", nlohmann::json::array({model})},
      {"name", "vosh"},
      {"requires_auth", true},
      {"supports_streaming", true},
  };
}

// The format must stay the same as the canonical text install puts in its plan, because status
// compares this hash with the receipt's.
std::string GooseConnector::managed_block_hash(std::string_view base_url) {
  return vosh_core::sha256_hex(
      fmt::format("goose.provider.{}.base_url={};model={}", "vosh", base_url, "vosh-auto"));
}

// Copies the lines that do not belong to the key and keeps one slot where the key first stood;
// later duplicates are dropped with their values. For key K and value v, "A: 1\nK: x\n  y\nB: 2"
// becomes "A: 1\nK: v\nB: 2\n". The key must start at column 0, so a nested or commented-out one
// is left alone.
std::string GooseConnector::upsert_yaml_root_key(std::string_view text, std::string_view key,
                                                 std::string_view value) {
  const std::string prefix = std::string(key) + ":";
  std::vector<std::string_view> lines = split_lines(text);
  std::vector<std::string_view> out;
  std::optional<std::size_t> key_at;  // where the key line goes in `out`
  std::string_view anchor;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with(prefix)) {
      out.push_back(lines[i]);
      continue;
    }
    if (!key_at) {
      // The slot stays empty until the loop is done, since the key line cannot be built before the
      // anchor is known.
      key_at = out.size();
      out.emplace_back();
    }
    // The old value's continuation lines would hang under the new one-line
    // value and break the YAML; they are in the snapshot for uninstall.
    std::size_t last_value = i;
    // Only the first value line below the key is kept, as that is where an anchor can stand when
    // the key line holds no value.
    std::string_view first_value_line;
    // Neutral lines do not move last_value: those between two value lines go away with the old
    // value, while those after its last line are copied to the output.
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      if (is_value_line(lines[j])) {
        if (last_value == i) first_value_line = lines[j];
        last_value = j;
      } else if (!is_neutral_line(lines[j])) {
        break;
      }
    }
    // An anchor of the old value may be aliased further down: it stays, on
    // the new value, so that the alias still resolves.
    if (anchor.empty()) {
      std::string_view rest = lines[i].substr(prefix.size());
      // A comment is cut off first, so "K: # note" counts as having no value on the key line and
      // the anchor is sought on the line below.
      rest = rest.substr(0, rest.find(" #"));
      anchor = rest.find_first_not_of(" \t") == std::string_view::npos
                   ? leading_anchor(first_value_line)
                   : leading_anchor(rest);
    }
    // The loop goes on after the old value; with no value lines below the key, this is the key
    // line itself.
    i = last_value;
  }
  std::string key_line = std::string(key) + ": ";
  // With anchor "&p" and value "vosh" in quotes, the line reads K: &p "vosh".
  if (!anchor.empty()) key_line += std::string(anchor) + " ";
  key_line += value;
  std::string result;
  for (std::size_t n = 0; n < out.size(); ++n) {
    // An empty key_at equals no index, so without the key the lines are copied as they are and the
    // key line is appended after the loop. Each line is written with "\n", whatever ending it had
    // before.
    result += key_at == n ? std::string_view(key_line) : out[n];
    result += '\n';
  }
  if (!key_at) result += key_line + "\n";
  return result;
}

std::vector<fs::path> GooseConnector::config_paths() const {
  std::vector<fs::path> out;
  if (auto dir = goose_dir()) out.push_back(*dir / "config.yaml");
  if (auto p = provider_json_path()) out.push_back(*p);
  return out;
}

Result<std::optional<vosh_core::ToolDescriptor>> GooseConnector::detect() const {
  auto dir = goose_dir();
  if (!dir) return std::optional<vosh_core::ToolDescriptor>();
  fs::path yaml = *dir / "config.yaml";
  // One sign is enough: the directory, the YAML file or the binary. The descriptor may therefore
  // name a config.yaml that does not exist yet.
  if (!path_exists(*dir) && !path_exists(yaml) && !which_binary("goose")) {
    return std::optional<vosh_core::ToolDescriptor>();
  }
  std::vector<fs::path> extra;
  if (auto p = provider_json_path(); p && path_exists(*p)) extra.push_back(*p);
  return std::optional<vosh_core::ToolDescriptor>(
      vosh_core::ToolDescriptor{id(), name(), std::nullopt, yaml, std::move(extra)});
}

Result<vosh_core::InstallReceipt> GooseConnector::install(const vosh_core::ProxyConfig& cfg,
                                                          vosh_core::ManifestStore& store) const {
  auto dir = goose_dir();
  if (!dir) return fail(VoshError::other("cannot resolve home directory"));
  fs::path yaml = *dir / "config.yaml";
  auto provider = provider_json_path();
  if (!provider) return fail(VoshError::other("cannot resolve goose provider path"));

  std::string base_url = provider_base_url(cfg.listen_port);
  // The provider document is snapshotted and written first, then the YAML.
  InstallPlan plan{
      id(),
      {FileWrite{*provider,
                 [base_url]() -> Result<std::string> {
                   try {
                     // dump throws on a string that is not valid UTF-8; the catch turns that into
                     // a failed Result, which is how producers report errors.
                     return provider_json(base_url).dump(2) + "\n";
                   } catch (const std::exception& e) {
                     return fail(VoshError::json(vosh_core::json_error_text(e)));
                   }
                 }},
       FileWrite{yaml,
                 [yaml]() -> Result<std::string> {
                   // The file is read when the producer runs, not when the plan is built. The
                   // second edit works on the output of the first, so both keys reach the file in
                   // one write.
                   VOSH_TRY(text, read_or_empty(yaml));
                   std::string out = upsert_yaml_root_key(text, "GOOSE_PROVIDER", "\"vosh\"");
                   return upsert_yaml_root_key(out, "GOOSE_MODEL", "\"vosh-auto\"");
                 }}},
      openai_compat_base(cfg),
      fmt::format("goose.provider.{}.base_url={};model={}", "vosh", base_url, "vosh-auto")};
  VOSH_TRY(receipt, run_install(std::move(plan), store));
  // uninstall takes the YAML path from the receipt and works out the provider path itself, so this
  // field has to name config.yaml.
  receipt.config_path = yaml;
  return receipt;
}

Result<void> GooseConnector::uninstall(const vosh_core::InstallReceipt& receipt,
                                       vosh_core::ManifestStore& store) const {
  // A failure here returns before the provider document is touched, so a config.yaml that still
  // names the provider keeps its document.
  VOSH_TRY_VOID(store.restore(id(), receipt.config_path));
  auto provider = provider_json_path();
  if (!provider) return {};
  return store.restore(id(), *provider);
}

Result<ToolStatus> GooseConnector::status(
    const std::optional<vosh_core::InstallReceipt>& receipt) const {
  if (!receipt) return status_without_receipt(*this);
  auto provider = provider_json_path();
  if (!provider || !path_exists(*provider)) return ToolStatus::Disconnected;
  VOSH_TRY(text, read_or_empty(*provider));
  // Text that does not parse, is not an object or lacks a string base_url means Disconnected;
  // Drifted is kept for a readable base_url whose hash differs.
  auto doc = vosh_core::parse_json(text);
  if (!doc || !doc->is_object()) return ToolStatus::Disconnected;
  auto it = doc->find("base_url");
  if (it == doc->end() || !it->is_string()) return ToolStatus::Disconnected;
  return managed_block_hash(it->get<std::string>()) == receipt->managed_hash ? ToolStatus::Routed
                                                                             : ToolStatus::Drifted;
}

}  // namespace vosh_connectors
