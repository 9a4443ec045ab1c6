/*
 * Parses the daemon's command line and combines it with the environment into a proxy config.
 * parse_cli walks the arguments once and returns either a filled Cli or a CliExit with a code and
 * text, stopping at the first error or help request. resolve_config then prefers the flags for
 * port and key and turns to the environment when a flag is absent. A bad port is an error on the
 * command line but falls back to the default when it comes from the environment.
 */
#include "cli.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "vosh_core/error.hpp"

namespace vosh_daemon {

namespace {

constexpr std::string_view USAGE = "Usage: vosh-daemon [OPTIONS]";

CliExit usage_error(std::string message) {
  return CliExit{
      2, fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, USAGE),
      true};
}

std::optional<std::uint16_t> parse_u16(std::string_view s, bool allow_plus) {
  // One plus sign at most is dropped, so "+80" gives 80 while "+" and "++80" give nothing.
  if (allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so v is at most 65535 before the next multiplication and cannot
    // overflow 32 bits. "65536" reaches 6553 * 10 + 6 and is refused; "0080" gives 80.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::string help_text() {
  return fmt::format(
      "Vosh local proxy daemon\n"
      "\n"
      "{}\n"
      "\n"
      "Options:\n"
      "      --port <PORT>          Loopback port to bind. Overrides VOSH_DAEMON_PORT\n"
      "      --upstream <UPSTREAM>  Upstream base URL (no trailing slash) [default: {}]\n"
      "      --api-key <API_KEY>    API key. Overrides VOSH_API_KEY. Empty allowed for "
      "healthz-only smoke tests; upstream calls will 401\n"
      "      --daemonize            Fork into the background and write PID to "
      "~/.vosh/daemon.pid. Survives parent shell exit (SIGHUP)\n"
      "  -h, --help                 Print help\n"
      "  -V, --version              Print version\n",
      USAGE, DEFAULT_UPSTREAM);
}

std::variant<Cli, CliExit> parse_cli(std::span<const std::string_view> args) {
  Cli cli;
  bool seen_port = false, seen_upstream = false, seen_key = false, seen_daemonize = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Acts at its place in the list: "--help --bogus" prints the help, but "--bogus --help"
    // reports the unknown argument.
    if (arg == "-h" || arg == "--help") return CliExit{0, help_text(), false};
    if (arg == "-V" || arg == "--version") return CliExit{0, "vosh-daemon 0.3.5\n", false};
    // Positional arguments, other single-dash options and a bare "--" are all refused.
    if (!arg.starts_with("--") || arg == "--") {
      return usage_error(fmt::format("unexpected argument '{}' found", arg));
    }
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    // Only the first equals sign splits, so "--api-key=a=b" gives the value "a=b". "--api-key="
    // gives an empty value, which differs from no value at all.
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    if (name == "--daemonize") {
      if (inline_value) {
        return usage_error("unexpected value for '--daemonize' found; no more were expected");
      }
      if (seen_daemonize)
        return usage_error("the argument '--daemonize' cannot be used multiple times");
      seen_daemonize = true;
      cli.daemonize = true;
      continue;
    }
    std::string_view value_name;
    // Points at the flag of the matched option, so that the value and repetition checks below are
    // written once for all three.
    bool* seen = nullptr;
    if (name == "--port") {
      value_name = "<PORT>";
      seen = &seen_port;
    } else if (name == "--upstream") {
      value_name = "<UPSTREAM>";
      seen = &seen_upstream;
    } else if (name == "--api-key") {
      value_name = "<API_KEY>";
      seen = &seen_key;
    } else {
      return usage_error(fmt::format("unexpected argument '{}' found", name));
    }
    std::string_view value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      // The next argument is taken as it stands, even if it looks like an option: "--port --help"
      // fails as an invalid port and prints no help.
      value = args[++i];
    } else {
      return usage_error(
          fmt::format("a value is required for '{} {}' but none was supplied", name, value_name));
    }
    // Tested after the value is fetched, so a repeated option without a value is reported as
    // missing its value.
    if (*seen) {
      return usage_error(
          fmt::format("the argument '{} {}' cannot be used multiple times", name, value_name));
    }
    *seen = true;
    if (name == "--port") {
      auto port = parse_u16(value, false);
      if (!port) {
        return usage_error(fmt::format(
            "invalid value '{}' for '--port <PORT>': expected an integer from 0 to 65535", value));
      }
      cli.port = *port;
    } else if (name == "--upstream") {
      cli.upstream = std::string(value);
    } else {
      cli.api_key = std::string(value);
    }
  }
  return cli;
}

// An unset, non-UTF-8, empty, non-numeric or too large value gives the default port. A leading
// plus is accepted here, unlike on the command line.
std::uint16_t port_from_env(std::optional<std::string_view> value) {
  if (!value || !vosh_core::is_valid_utf8(*value)) return DEFAULT_PORT;
  return parse_u16(*value, true).value_or(DEFAULT_PORT);
}

// "a//" becomes "a", and a text of slashes only becomes empty.
std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::optional<std::string> getenv_string(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // Copied, because a later change to the environment may invalidate the pointer. A variable set
  // to nothing gives an empty string, not an absent one.
  return std::string(v);
}

// The environment is reached through the env callback, so a caller can supply its own values.
vosh_core::ProxyConfig resolve_config(const Cli& cli, const EnvLookup& env) {
  vosh_core::ProxyConfig cfg;
  if (cli.port) {
    cfg.listen_port = *cli.port;
  } else {
    auto v = env("VOSH_DAEMON_PORT");
    cfg.listen_port = port_from_env(v ? std::optional<std::string_view>(*v) : std::nullopt);
  }
  // An empty key given on the command line still counts as given and keeps VOSH_API_KEY from being
  // used.
  if (cli.api_key) {
    cfg.api_key = *cli.api_key;
  } else if (auto v = env("VOSH_API_KEY"); v && vosh_core::is_valid_utf8(*v)) {
    cfg.api_key = *v;
  }
  cfg.upstream_base = trim_trailing_slashes(cli.upstream);
  return cfg;
}

}  // namespace vosh_daemon
