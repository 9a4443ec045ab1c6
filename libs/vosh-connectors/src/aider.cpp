#include "aider.hpp"

#include <cstdlib>
#include <functional>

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

namespace {

constexpr std::string_view kNoYamlPath = "cannot resolve aider yaml path";
constexpr std::string_view kNoRcPath = "cannot resolve shell rc path";

void for_each_line(std::string_view text, const std::function<void(std::string_view)>& take) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    take(trim_unicode_space(text.substr(0, nl)));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
}

// The base in a line of our shell block, unquoted as the shell reads it:
// "export OPENAI_API_BASE='...'" ('\'' for a quote) or fish's
// "set -gx OPENAI_API_BASE '...'" (\' and \\ inside the quotes).
std::optional<std::string> exported_base(std::string_view line) {
  constexpr std::string_view kPosix = "export OPENAI_API_BASE=";
  constexpr std::string_view kFish = "set -gx OPENAI_API_BASE ";
  const bool fish = line.starts_with(kFish);
  if (!fish && !line.starts_with(kPosix)) return std::nullopt;
  std::string_view rest = line.substr(fish ? kFish.size() : kPosix.size());
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '\'') {
      quoted = !quoted;
    } else if (c == '\\' && i + 1 < rest.size() &&
               (!quoted || (fish && (rest[i + 1] == '\'' || rest[i + 1] == '\\')))) {
      out += rest[++i];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

AiderConnector::Shell AiderConnector::detect_shell() {
  // The match includes the slash, so "/usr/bin/zsh" is Zsh while a bare "zsh" is Other. An unset
  // or non-UTF-8 variable is Other too, which leads to ~/.profile and POSIX syntax.
  const char* env = std::getenv("SHELL");
  if (env == nullptr || !vosh_core::is_valid_utf8(env)) return Shell::Other;
  std::string_view shell(env);
  if (shell.ends_with("/zsh")) return Shell::Zsh;
  if (shell.ends_with("/bash")) return Shell::Bash;
  if (shell.ends_with("/fish")) return Shell::Fish;
  return Shell::Other;
}

std::optional<fs::path> AiderConnector::yaml_path() {
  auto home = vosh_core::home_dir();
  if (!home) return std::nullopt;
  return *home / ".aider.conf.yml";
}

std::optional<fs::path> AiderConnector::shell_rc_path(Shell shell) {
  auto home = vosh_core::home_dir();
  if (!home) return std::nullopt;
  switch (shell) {
    case Shell::Zsh:
      return *home / ".zshrc";
    case Shell::Bash:
      return *home / ".bashrc";
    case Shell::Fish:
      return *home / ".config" / "fish" / "config.fish";
    case Shell::Other:
      break;
  }
  return *home / ".profile";
}

std::string AiderConnector::yaml_block(std::string_view base, std::string_view api_key) {
  // The key goes through YAML quoting so that '"', '\', ": " or " #" in it
  // cannot break the file; a well-formed key stays plain and unchanged. An
  // empty key keeps the bare "openai-api-key: " line.
  std::string key = api_key.empty() ? std::string() : yaml::string_scalar(api_key);
  // The text ends at the end marker without a newline, as upsert_block requires, and each marker
  // has a line to itself.
  std::string out(MANAGED_BLOCK_START);
  out += "\nopenai-api-base: ";
  out += base;
  out += "\nopenai-api-key: ";
  out += key;
  out += "\n";
  out += MANAGED_BLOCK_END;
  return out;
}

// Nothing can be escaped inside POSIX single quotes, so each quote closes the string, adds an
// escaped quote and reopens it: a'b becomes 'a'\''b'. An empty value gives '', still a valid word.
std::string AiderConnector::posix_single_quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string AiderConnector::fish_single_quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string AiderConnector::rc_block(Shell shell, std::string_view base, std::string_view api_key) {
  std::string out(MANAGED_BLOCK_START);
  out += "\n";
  // fish takes "set -gx" for a global exported variable; the other kinds, including Other, share
  // the POSIX export form. The quoting function must match the branch.
  if (shell == Shell::Fish) {
    out += "set -gx OPENAI_API_BASE " + fish_single_quote(base) + "\n";
    out += "set -gx OPENAI_API_KEY " + fish_single_quote(api_key) + "\n";
  } else {
    out += "export OPENAI_API_BASE=" + posix_single_quote(base) + "\n";
    out += "export OPENAI_API_KEY=" + posix_single_quote(api_key) + "\n";
  }
  out += MANAGED_BLOCK_END;
  return out;
}

// This text is what gets hashed, so install and status must both build it here. The key is a fixed
// placeholder: it stays out of the plan's canonical text, and changing only the key does not count
// as drift.
std::string AiderConnector::canonical(std::string_view base) {
  return "openai-api-base: " + std::string(base) + "\nopenai-api-key: <redacted>";
}

std::vector<fs::path> AiderConnector::config_paths() const {
  std::vector<fs::path> out;
  if (auto p = yaml_path()) out.push_back(*p);
  if (auto p = shell_rc_path(detect_shell())) out.push_back(*p);
  return out;
}

Result<std::optional<vosh_core::ToolDescriptor>> AiderConnector::detect() const {
  auto yaml = yaml_path();
  if (!yaml) return std::optional<vosh_core::ToolDescriptor>();
  std::vector<fs::path> extra;
  // The start-up file is only an extra path of the descriptor; the tool is found by its YAML file
  // or by "aider" on PATH.
  if (auto rc = shell_rc_path(detect_shell())) extra.push_back(*rc);
  return detect_tool(id(), name(), *yaml, std::move(extra), "aider");
}

Result<vosh_core::InstallReceipt> AiderConnector::install(const vosh_core::ProxyConfig& cfg,
                                                          vosh_core::ManifestStore& store) const {
  // Both paths are resolved before the plan runs, so an unresolved one returns an error with
  // neither file touched.
  auto yaml = yaml_path();
  if (!yaml) return fail(VoshError::other(std::string(kNoYamlPath)));
  Shell shell = detect_shell();
  auto rc = shell_rc_path(shell);
  if (!rc) return fail(VoshError::other(std::string(kNoRcPath)));

  std::string base = openai_compat_base(cfg);
  std::string yblock = yaml_block(base, cfg.api_key);
  std::string sblock = rc_block(shell, base, cfg.api_key);
  // The returned closure owns copies of the path and block because it runs later, inside
  // run_install. It reads the file at that moment, and upsert_block replaces an existing block, so
  // installing again does not stack a second one.
  auto upsert_into = [](fs::path file, std::string block) {
    return [file = std::move(file), block = std::move(block)]() -> Result<std::string> {
      VOSH_TRY(text, read_or_empty(file));
      return upsert_block(text, block);
    };
  };
  InstallPlan plan{
      id(),
      {FileWrite{*yaml, upsert_into(*yaml, yblock)}, FileWrite{*rc, upsert_into(*rc, sblock)}},
      base,
      canonical(base)};
  return run_install(std::move(plan), store);
}

Result<void> AiderConnector::uninstall(const vosh_core::InstallReceipt&,
                                       vosh_core::ManifestStore& store) const {
  // Today's paths; the store puts back only what this wiring wrote, and
  // the jobs then every file it recorded, the shell file of another $SHELL
  // included.
  auto yaml = yaml_path();
  if (!yaml) return fail(VoshError::other(std::string(kNoYamlPath)));
  auto rc = shell_rc_path(detect_shell());
  if (!rc) return fail(VoshError::other(std::string(kNoRcPath)));
  // A failed YAML restore returns here, before the start-up file is tried.
  VOSH_TRY_VOID(store.restore(id(), *yaml));
  return store.restore(id(), *rc);
}

Result<ToolStatus> AiderConnector::status(
    const std::optional<vosh_core::InstallReceipt>& receipt) const {
  return status_of_written(receipt, {});
}

Result<ToolStatus> AiderConnector::status_of_written(
    const std::optional<vosh_core::InstallReceipt>& receipt,
    const std::vector<fs::path>& written) const {
  if (!receipt) return status_without_receipt(*this);
  auto yaml = yaml_path();
  if (yaml && path_exists(*yaml)) {
    VOSH_TRY(text, read_or_empty(*yaml));
    if (auto managed = managed_block_text(text)) {
      std::string value;
      for_each_line(*managed, [&](std::string_view line) {
        constexpr std::string_view kKey = "openai-api-base:";
        if (value.empty() && line.starts_with(kKey))
          value = trim_unicode_space(line.substr(kKey.size()));
      });
      return compare_hash(canonical(value), *receipt);
    }
  }
  // Without the YAML block the shell file the connects wrote still hands
  // the base and the key to every new shell, whatever $SHELL says now.
  for (const auto& file : written) {
    if ((yaml && file == *yaml) || !path_exists(file)) continue;
    VOSH_TRY(text, read_or_empty(file));
    auto managed = managed_block_text(text);
    if (!managed) continue;
    std::optional<std::string> value;
    for_each_line(*managed, [&](std::string_view line) {
      if (!value) value = exported_base(line);
    });
    if (value) return compare_hash(canonical(*value), *receipt);
  }
  return ToolStatus::Disconnected;
}

}  // namespace vosh_connectors
