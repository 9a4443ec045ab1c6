#include "mcp_generic.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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
using vosh_core::InstallReceipt;
using vosh_core::Result;
using vosh_core::ToolStatus;
using vosh_core::VoshError;

namespace {

constexpr std::string_view kServer = "vosh-router";

// Install, managed_block_hash and status all take their text from here, so an installed URL and
// one read back from a file are compared in the same form.
std::string canonical(std::string_view url) {
  return fmt::format("vosh-router.url={}", url);
}

// Strips all trailing slashes before adding the suffix, so "h/v1", "h/v1/" and "h/v1//" all give
// "h/v1/mcp" and hence the same canonical text.
std::string mcp_url(std::string_view upstream_base) {
  while (upstream_base.ends_with('/')) upstream_base.remove_suffix(1);
  return fmt::format("{}/mcp", upstream_base);
}

// A plain write in place: follows a link, creates a missing file and keeps
// an existing file's permissions.
Result<void> write_in_place(const fs::path& path, std::string_view bytes) {
  // O_TRUNC empties the file as soon as it opens, so the bytes must be complete beforehand and
  // must not be read from this path later. The mode applies only when the file is created, and the
  // umask reduces it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(VoshError::last_os_error());
  // write may accept fewer bytes than asked: if 4 of 10 go out, the view shrinks to the last 6 and
  // the loop goes on.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // Interrupted by a signal before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(VoshError::io(err));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return fail(VoshError::last_os_error());
  return {};
}

// Takes our server out of a client file whose snapshot could not be put back.
Result<void> remove_entry(const fs::path& path, std::string_view servers_key) {
  if (!path_exists(path)) return {};
  VOSH_TRY(text, read_or_empty(path));
  auto doc = vosh_core::parse_json(text);
  if (!doc) return {};  // not ours to repair
  // A missing or non-object servers member is left alone. The document is rendered and written
  // back even when nothing was erased.
  if (doc->is_object()) {
    auto servers = doc->find(std::string(servers_key));
    if (servers != doc->end() && servers->is_object()) servers->erase(std::string(kServer));
  }
  VOSH_TRY(rendered, jf::render(*doc));
  return write_in_place(path, rendered);
}

}  // namespace

// The slots must keep the order of MCP_CLIENTS, because existing_clients and status use one index
// for both arrays. Without a home directory all four stay empty.
std::array<std::optional<fs::path>, 4> McpGenericConnector::client_paths() {
  std::array<std::optional<fs::path>, 4> out;
  auto home = vosh_core::home_dir();
  if (!home) return out;
  out[0] = *home / "Library" / "Application Support" / "Claude" / "claude_desktop_config.json";
  out[1] = *home / ".config" / "zed" / "settings.json";
  out[2] = *home / ".cursor" / "mcp.json";
  out[3] = *home / ".config" / "chatgpt-mcp" / "config.json";
  return out;
}

std::vector<std::pair<fs::path, const ClientDef*>> McpGenericConnector::existing_clients() {
  std::vector<std::pair<fs::path, const ClientDef*>> out;
  const auto paths = client_paths();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // The pointer refers to a constant table with static storage, so it stays valid after this
    // call.
    if (paths[i] && path_exists(*paths[i])) out.emplace_back(*paths[i], &MCP_CLIENTS[i]);
  }
  return out;
}

std::string McpGenericConnector::managed_block_hash(std::string_view url) {
  return vosh_core::sha256_hex(canonical(url));
}

std::vector<fs::path> McpGenericConnector::config_paths() const {
  std::vector<fs::path> out;
  for (const auto& p : client_paths()) {
    if (p) out.push_back(*p);
  }
  return out;
}

// The first client found becomes the main config path and the others become extra paths. With only
// Zed and Cursor present, Zed's file is the main one.
Result<std::optional<vosh_core::ToolDescriptor>> McpGenericConnector::detect() const {
  const auto clients = existing_clients();
  if (clients.empty()) return std::optional<vosh_core::ToolDescriptor>{};
  vosh_core::ToolDescriptor d;
  d.id = id();
  d.name = name();
  d.config_path = clients.front().first;
  for (std::size_t i = 1; i < clients.size(); ++i) d.extra_paths.push_back(clients[i].first);
  return std::optional<vosh_core::ToolDescriptor>(std::move(d));
}

Result<InstallReceipt> McpGenericConnector::install(const vosh_core::ProxyConfig& cfg,
                                                    vosh_core::ManifestStore& store) const {
  const auto clients = existing_clients();
  if (clients.empty())
    return fail(
        VoshError::other("no MCP client config files found; install a supported MCP client first"));

  const std::string url = mcp_url(cfg.upstream_base);
  // nlohmann::json turns a braced list of pairs that start with a string into an object, so this
  // is an object with a nested "auth" object, not an array.
  const json entry = {{"auth", {{"token", cfg.api_key}, {"type", "bearer"}}}, {"url", url}};

  InstallPlan plan;
  plan.tool = id();
  plan.proxy_base = url;
  plan.canonical = canonical(url);
  // Each client gets its own closure with copies of its path, key and entry, since the servers
  // member differs between clients: "context_servers" for Zed, "mcpServers" for the rest.
  for (const auto& [path, client] : clients) {
    const std::string key(client->servers_key);
    auto rewrite = jf::json_rewrite(
        "MCP config root must be a JSON object",
        [key, entry](json& root, const fs::path& p) -> Result<void> {
          VOSH_TRY(servers,
                   jf::ensure_object(root, key, p, fmt::format("`{}` must be a JSON object", key)));
          (*servers)[std::string(kServer)] = entry;
          return {};
        });
    plan.files.push_back(FileWrite{path, [path, rewrite]() -> Result<std::string> {
                                     VOSH_TRY(text, read_or_empty(path));
                                     return rewrite(path, text);
                                   }});
  }
  return run_install(std::move(plan), store);
}

// The receipt is not used. The client files present now are walked instead, which also covers
// clients that appeared after the install.
Result<void> McpGenericConnector::uninstall(const InstallReceipt&,
                                            vosh_core::ManifestStore& store) const {
  for (const auto& [path, client] : existing_clients()) {
    if (store.restore(id(), path)) continue;
    // No usable snapshot (a damaged backup, or a wiring older than the
    // record of its writes and a client added since): take our server out
    // by hand.
    VOSH_TRY_VOID(remove_entry(path, client->servers_key));
  }
  return {};
}

Result<ToolStatus> McpGenericConnector::status(const std::optional<InstallReceipt>& receipt) const {
  if (!receipt) return status_without_receipt(*this);
  const fs::path& path = receipt->config_path;
  if (!path_exists(path)) return ToolStatus::Disconnected;
  // Used when the receipt's path matches no table entry, for instance because the home directory
  // has changed since.
  std::string servers_key = "mcpServers";
  const auto paths = client_paths();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (paths[i] && *paths[i] == path) {
      servers_key = MCP_CLIENTS[i].servers_key;
      break;
    }
  }
  // Read and parse failures count as Disconnected here and are not passed on as errors.
  auto text = read_or_empty(path);
  if (!text) return ToolStatus::Disconnected;
  auto doc = vosh_core::parse_json(*text);
  if (!doc) return ToolStatus::Disconnected;
  // Follows servers_key, then the server name, then "url". Only the URL enters the comparison, so
  // a changed token is not noticed.
  auto url = jf::string_at(*doc, {servers_key, kServer, "url"});
  if (!url) return ToolStatus::Disconnected;
  return compare_hash(canonical(*url), *receipt);
}

}  // namespace vosh_connectors
