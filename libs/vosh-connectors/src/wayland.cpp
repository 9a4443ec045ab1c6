#include "wayland.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "formats/codec.hpp"
#include "json_family.hpp"
#include "vosh_connectors/lifecycle.hpp"
#include "vosh_connectors/util.hpp"
#include "vosh_core/json.hpp"
#include "vosh_core/paths.hpp"
#include "vosh_core/process.hpp"

namespace vosh_connectors {

namespace fs = std::filesystem;
namespace jf = json_family;
using nlohmann::json;
using vosh_core::fail;
using vosh_core::InstallReceipt;
using vosh_core::Result;
using vosh_core::ToolStatus;
using vosh_core::VoshError;

namespace {

constexpr std::string_view kProvider = "vosh";
constexpr std::string_view kPlatform = "openai-compatible";
constexpr std::string_view kListKey = "model.config";
const std::vector<std::string> kModels{"vosh-auto", "vosh-fast", "vosh-standard", "vosh-reasoning"};

json managed_entry(const std::string& base) {
  json models = json::array();
  json enabled = json::object();
  for (const auto& m : kModels) {
    models.push_back(m);
    enabled[m] = true;
  }
  return json{{"apiKey", "fwod-mkeob"}, {"baseUrl", base},      {"enabled", true},
              {"id", kProvider},        {"model", models},      {"modelEnabled", enabled},
              {"name", "Vosh Router"},  {"platform", kPlatform}};
}

bool is_own(const json& element) {
  if (!element.is_object()) return false;
  auto it = element.find("id");
  return it != element.end() && it->is_string() && it->get_ref<const std::string&>() == kProvider;
}

// Closes a descriptor on every way out of the probe.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Starts `program` with its output on a pipe, error output and input on
// /dev/null (and nothing else of the daemon's); true when it exits 0 having
// written something.
bool run_probe(const fs::path& program) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return false;
  Fd read_end{pipefd[0]};
  Fd write_end{pipefd[1]};

  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return false;
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, write_end.fd, 1);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  const std::string path = program.string();
  char arg0[] = "pgrep";
  char arg1[] = "-i";
  char arg2[] = "wayland";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  pid_t pid = 0;
  const int rc = vosh_core::spawn_program(pid, path.c_str(), actions, argv);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  ::close(write_end.fd);
  write_end.fd = -1;

  bool output = false;
  char buf[512];
  while (true) {
    const ssize_t n = ::read(read_end.fd, buf, sizeof buf);
    if (n > 0) {
      output = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0 && output;
}

}  // namespace

std::optional<fs::path> WaylandConnector::config_path() {
  std::optional<fs::path> base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = fs::path(xdg);
  } else if (auto home = vosh_core::home_dir()) {
    base = *home / ".config";
  }
  if (!base) return std::nullopt;
  return *base / "Wayland" / "config" / "wayland-config.txt";
}

Result<std::string> WaylandConnector::decode_blob(std::string_view text) {
  const std::string_view blob = trim_unicode_space(text);
  if (blob.empty()) return std::string();
  auto bytes = codec::base64_decode(blob);
  if (!bytes)
    return fail(
        VoshError::other(fmt::format("wayland config base64 decode failed: {}", bytes.error())));
  if (const std::size_t bad = codec::invalid_utf8_offset(*bytes); bad != std::string::npos)
    return fail(VoshError::other(
        fmt::format("wayland config not valid UTF-8: invalid byte sequence at offset {}", bad)));
  return vosh_core::utf8_lossy(codec::percent_decode(*bytes));
}

std::string WaylandConnector::encode_blob(std::string_view json_text) {
  return codec::base64_encode(codec::percent_encode(json_text));
}

Result<json> WaylandConnector::root_of(std::string_view text) {
  VOSH_TRY(decoded, decode_blob(text));
  if (trim_unicode_space(decoded).empty()) return json::object();
  auto doc = vosh_core::parse_json(decoded);
  if (!doc) {
    const auto* j = doc.error().get<VoshError::Json>();
    return fail(VoshError::other(fmt::format("wayland config JSON parse failed: {}",
                                             j != nullptr ? j->text : doc.error().display())));
  }
  if (!doc->is_object()) return fail(VoshError::other("wayland config root is not a JSON object"));
  return std::move(*doc);
}

Result<json> WaylandConnector::read_root(const fs::path& path) {
  VOSH_TRY(text, read_or_empty(path));
  return root_of(text);
}

std::string WaylandConnector::managed_canonical(std::string_view base,
                                                const std::vector<std::string>& models) {
  return fmt::format("{}|{}|{}|{}", kProvider, kPlatform, base, fmt::join(models, ","));
}

bool WaylandConnector::is_wayland_running() {
  if (const char* v = std::getenv("VOSH_TEST_WAYLAND_RUNNING")) {
    const std::string_view s(v);
    if (s == "0") return false;
    if (s == "1") return true;
  }
  static const fs::path kProbes[] = {"/usr/bin/pgrep", "/bin/pgrep"};
  return probe_running(kProbes);
}

bool WaylandConnector::probe_running(std::span<const fs::path> candidates) {
  for (const auto& p : candidates) {
    if (path_exists(p)) return run_probe(p);
  }
  return false;
}

std::vector<fs::path> WaylandConnector::config_paths() const {
  return jf::paths_of(config_path());
}

Result<std::optional<vosh_core::ToolDescriptor>> WaylandConnector::detect() const {
  return jf::detect_file(id(), "Wayland", config_path(), "wayland");
}

Result<InstallReceipt> WaylandConnector::install(const vosh_core::ProxyConfig& cfg,
                                                 vosh_core::ManifestStore& store) const {
  // Wayland rewrites its settings when it quits, which would undo ours.
  if (is_wayland_running())
    return fail(VoshError::other(
        "Wayland is currently running. Quit Wayland before connecting Vosh (Electron writes its "
        "settings on quit and will overwrite Vosh's changes)."));

  const std::string base = openai_compat_base(cfg);
  jf::FileInstall spec;
  spec.tool = id();
  spec.path = config_path();
  spec.cannot_resolve = "cannot resolve wayland config path";
  spec.proxy_base = base;
  spec.canonical = managed_canonical(base, kModels);
  spec.rewrite = [base](const fs::path&, const std::string& text) -> Result<std::string> {
    VOSH_TRY(root, root_of(text));
    json list = json::array();
    if (auto it = root.find(kListKey); it != root.end() && it->is_array()) {
      for (auto& element : *it) {
        if (!is_own(element)) list.push_back(std::move(element));
      }
    }
    list.push_back(managed_entry(base));
    root[std::string(kListKey)] = std::move(list);
    std::string compact;
    try {
      compact = root.dump();
    } catch (const std::exception& e) {
      return fail(VoshError::other(
          fmt::format("wayland config serialize failed: {}", vosh_core::json_error_text(e))));
    }
    return encode_blob(compact);
  };
  return jf::install_file(std::move(spec), store);
}

Result<void> WaylandConnector::uninstall(const InstallReceipt& receipt,
                                         vosh_core::ManifestStore& store) const {
  if (is_wayland_running())
    return fail(
        VoshError::other("Wayland is currently running. Quit Wayland before disconnecting Vosh."));
  return jf::restore_file(id(), receipt, store);
}

Result<ToolStatus> WaylandConnector::status(const std::optional<InstallReceipt>& receipt) const {
  if (!receipt) return status_without_receipt(*this);
  if (!path_exists(receipt->config_path)) return ToolStatus::Disconnected;
  VOSH_TRY(root, read_root(receipt->config_path));
  auto list = root.find(kListKey);
  if (list == root.end() || !list->is_array()) return ToolStatus::Disconnected;
  for (const auto& element : *list) {
    if (!is_own(element)) continue;
    std::string base;
    if (auto b = element.find("baseUrl"); b != element.end() && b->is_string())
      base = b->get<std::string>();
    std::vector<std::string> models;
    if (auto m = element.find("model"); m != element.end() && m->is_array()) {
      for (const auto& id : *m) {
        if (id.is_string()) models.push_back(id.get<std::string>());
      }
    }
    return compare_hash(managed_canonical(base, models), *receipt);
  }
  return ToolStatus::Disconnected;
}

}  // namespace vosh_connectors
