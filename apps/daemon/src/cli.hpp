#pragma once

// The command line of vosh-daemon and how it and the environment become the
// ProxyConfig.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "vosh_core/records.hpp"

namespace vosh_daemon {

// No hosted service is reachable from here; the reserved ".example" domain
// keeps the default from ever resolving.
inline constexpr std::string_view DEFAULT_UPSTREAM = "https://api.vosh.example";
inline constexpr std::uint16_t DEFAULT_PORT = 7878;

struct Cli {
  std::optional<std::uint16_t> port;
  std::string upstream{DEFAULT_UPSTREAM};
  std::optional<std::string> api_key;
  bool daemonize = false;
};

// Help, version or a usage error: what to print, where, and the exit status.
struct CliExit {
  int status = 0;
  std::string text;
  bool to_stderr = false;
};

// `args` excludes the program name.
std::variant<Cli, CliExit> parse_cli(std::span<const std::string_view> args);

std::string help_text();

// VOSH_DAEMON_PORT's rule: an optional "+" then decimal digits up to 65535;
// anything else (or unset) is 7878.
std::uint16_t port_from_env(std::optional<std::string_view> value);

// Every trailing "/" removed.
std::string trim_trailing_slashes(std::string_view url);

using EnvLookup = std::function<std::optional<std::string>(const char*)>;
// Reads the process environment.
std::optional<std::string> getenv_string(const char* name);

vosh_core::ProxyConfig resolve_config(const Cli& cli, const EnvLookup& env = getenv_string);

}  // namespace vosh_daemon
