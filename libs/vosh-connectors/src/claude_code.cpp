#include "claude_code.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "json_family.hpp"
#include "vosh_connectors/util.hpp"
#include "vosh_core/fs.hpp"
#include "vosh_core/paths.hpp"

namespace vosh_connectors {

namespace fs = std::filesystem;
namespace jf = json_family;
using Clock = std::chrono::steady_clock;
using vosh_core::fail;
using vosh_core::Result;
using vosh_core::VoshError;

namespace {

constexpr std::string_view kCannotResolve = "cannot resolve claude code settings path";
constexpr std::string_view kRootError = "claude code settings root must be an object";
constexpr std::string_view kEnvError = "claude code settings `env` must be an object";

// The token is not part of this text, so replacing only the token leaves the hash unchanged.
std::string canonical(std::string_view base) {
  return fmt::format("env.ANTHROPIC_BASE_URL={}", base);
}

// The variable named in the message must stay the one upstream_probe_skipped reads.
VoshError unreachable(std::string_view host, std::uint16_t port) {
  return VoshError::other(fmt::format(
      "upstream {}:{} is not reachable. Refusing to wire Claude Code to a URL that will fail. "
      "Check your network / DNS / firewall and retry, or set VOSH_SKIP_UPSTREAM_PROBE=1 to "
      "bypass.",
      host, port));
}

timespec to_timespec(Clock::duration d) {
  // The deadline can pass between a caller's check and its subtraction, and a negative timespec is
  // invalid, so such a wait becomes zero. Otherwise whole seconds are split off to keep the
  // nanoseconds below one billion: 1500 ms gives 1 s and 500000000 ns.
  if (d < Clock::duration::zero()) d = Clock::duration::zero();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return timespec{static_cast<std::time_t>(secs.count()), static_cast<long>(nanos.count())};
}

// One asynchronous lookup. It lives on the heap because a lookup that
// outlasts its limit and cannot be cancelled still writes into it.
struct Lookup {
  // The request holds raw pointers into these strings and hints, so all of them must live as long
  // as the lookup does.
  std::string host;
  std::string service;
  addrinfo hints{};
  gaicb cb{};
};

// The system resolver with a time limit, so a slow name server cannot stretch
// an install (and the manifest lock its caller holds) past the probe's limits.
// None when the lookup fails or runs out of time.
addrinfo* resolve(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
  auto* req = new Lookup{host, std::to_string(port), {}, {}};
  // Asks for IPv4 and IPv6 alike; fixing the socket type avoids repeated entries of one address
  // for other types.
  req->hints.ai_family = AF_UNSPEC;
  req->hints.ai_socktype = SOCK_STREAM;
  req->cb.ar_name = req->host.c_str();
  req->cb.ar_service = req->service.c_str();
  req->cb.ar_request = &req->hints;
  gaicb* list[] = {&req->cb};
  if (::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
    delete req;
    return nullptr;
  }
  const auto deadline = Clock::now() + limit;
  // gai_suspend may return early, for example on a signal, so status and clock are both tested
  // again and each wait gets only the time left.
  while (::gai_error(&req->cb) == EAI_INPROGRESS && Clock::now() < deadline) {
    const timespec left = to_timespec(deadline - Clock::now());
    ::gai_suspend(list, 1, &left);
  }
  int rc = ::gai_error(&req->cb);
  if (rc == EAI_INPROGRESS) {
    const int cancelled = ::gai_cancel(&req->cb);
    if (cancelled == EAI_NOTCANCELED) {
      // The resolver thread still owns the request; leaving it is the only
      // safe choice (one small block per timed-out lookup).
      return nullptr;
    }
    // The lookup may have finished just before the cancel, so its status is read again: a
    // completed one is still used, a cancelled one gives an error code and no result.
    rc = ::gai_error(&req->cb);
  }
  // The address list is allocated apart from the request, so it survives the delete. The caller
  // owns it and must free it with freeaddrinfo.
  addrinfo* result = rc == 0 ? req->cb.ar_result : nullptr;
  if (rc != 0 && req->cb.ar_result != nullptr) ::freeaddrinfo(req->cb.ar_result);
  delete req;
  return result;
}

// A non-blocking connect waited for with poll, so each address costs at
// most `limit`.
bool connects(const addrinfo& ai, std::chrono::milliseconds limit) {
  const int fd =
      ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return false;
  bool ok = false;
  // A non-blocking connect can succeed at once; EINPROGRESS means it is still under way, and any
  // other error rules this address out.
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    // Fixed before the loop, so a poll interrupted by a signal resumes with the remaining time
    // instead of a full new limit.
    const auto deadline = Clock::now() + limit;
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The remainder is cut to whole milliseconds, so 0.4 ms counts as expired. Stopping here
      // also keeps a negative timeout from reaching poll, which would wait without end.
      if (left.count() <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n == 1) {
        // Being woken only means the attempt has ended; a refused connection wakes poll too.
        // SO_ERROR tells success, as zero, from failure.
        int err = 0;
        socklen_t len = sizeof err;
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
      break;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

// True for "1" and for "true" in any mix of ASCII case, such as "True". Other values, including
// "0", "yes" and an empty one, keep the probe on.
bool upstream_probe_skipped() {
  const char* raw = std::getenv("VOSH_SKIP_UPSTREAM_PROBE");
  if (raw == nullptr) return false;
  std::string_view v(raw);
  if (!vosh_core::is_valid_utf8(v)) return false;
  if (v == "1") return true;
  if (v.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "true"[i]) return false;
  }
  return true;
}

std::string probe_host_of(std::string_view upstream_base) {
  std::string_view s = trim_unicode_space(upstream_base);
  if (s.starts_with("https://")) {
    s.remove_prefix(8);
  } else if (s.starts_with("http://")) {
    s.remove_prefix(7);
  }
  s = s.substr(0, s.find('/'));
  // A user and password before the host are not the host, and must not be
  // named in the refusal.
  if (const auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  s = s.substr(0, s.find(':'));
  return std::string(s.empty() ? DEFAULT_PROBE_HOST : s);
}

Result<void> probe_reachable(const std::string& host, std::uint16_t port,
                             std::chrono::milliseconds limit) {
  // The limit applies to the lookup and again to each address, so three silent addresses can take
  // about four times the limit.
  addrinfo* list = resolve(host, port, limit);
  bool ok = false;
  // Stops at the first address that connects. A failed lookup gives a null list, so the loop is
  // skipped and the same unreachable error is returned.
  for (const addrinfo* ai = list; ai != nullptr && !ok; ai = ai->ai_next) ok = connects(*ai, limit);
  if (list != nullptr) ::freeaddrinfo(list);
  if (!ok) return fail(unreachable(host, port));
  return {};
}

std::optional<fs::path> ClaudeCodeConnector::config_path() {
  auto home = vosh_core::home_dir();
  if (!home) return std::nullopt;
  return *home / ".claude" / "settings.json";
}

std::string ClaudeCodeConnector::managed_block_hash(std::string_view base) {
  return vosh_core::sha256_hex(canonical(base));
}

std::vector<fs::path> ClaudeCodeConnector::config_paths() const {
  return jf::paths_of(config_path());
}

Result<std::optional<vosh_core::ToolDescriptor>> ClaudeCodeConnector::detect() const {
  return jf::detect_file(id(), "Claude Code", config_path(), "claude");
}

Result<vosh_core::InstallReceipt> ClaudeCodeConnector::install(
    const vosh_core::ProxyConfig& cfg, vosh_core::ManifestStore& store) const {
  // The probe port is a parameter of install_probing so that a caller can aim the check at another
  // port; a normal install uses PROBE_PORT.
  return install_probing(cfg, store, PROBE_PORT);
}

Result<vosh_core::InstallReceipt> ClaudeCodeConnector::install_probing(
    const vosh_core::ProxyConfig& cfg, vosh_core::ManifestStore& store,
    std::uint16_t probe_port) const {
  // Before anything is read or written: a tool wired to an address that
  // fails is worse than one left alone.
  if (!upstream_probe_skipped())
    VOSH_TRY_VOID(probe_reachable(probe_host_of(cfg.upstream_base), probe_port));

  std::string base = anthropic_ingress_base(cfg);
  std::string key = cfg.api_key;
  jf::FileInstall spec;
  spec.tool = id();
  spec.path = config_path();
  spec.cannot_resolve = std::string(kCannotResolve);
  spec.proxy_base = base;
  spec.canonical = canonical(base);
  // The callback is stored in the spec and runs during install_file, so it captures base and key
  // by value. Only two entries under "env" are assigned, and if that object cannot be obtained the
  // error returns before either is set.
  spec.rewrite =
      jf::json_rewrite(std::string(kRootError),
                       [base, key](nlohmann::json& root, const fs::path& path) -> Result<void> {
                         VOSH_TRY(env, jf::ensure_object(root, "env", path, kEnvError));
                         (*env)["ANTHROPIC_BASE_URL"] = base;
                         (*env)["ANTHROPIC_AUTH_TOKEN"] = key;
                         return {};
                       });
  return jf::install_file(std::move(spec), store);
}

Result<void> ClaudeCodeConnector::uninstall(const vosh_core::InstallReceipt& receipt,
                                            vosh_core::ManifestStore& store) const {
  return jf::restore_file(id(), receipt, store);
}

Result<vosh_core::ToolStatus> ClaudeCodeConnector::status(
    const std::optional<vosh_core::InstallReceipt>& receipt) const {
  // An emptied file goes to the reader and fails there: a blank settings
  // file is not what an install leaves behind.
  return jf::json_status(*this, receipt, jf::BlankFile::ParseError,
                         [](const nlohmann::json& root) -> std::optional<std::string> {
                           // A missing base URL yields no canonical text at all, which keeps that
                           // case apart from a URL that merely differs from the installed one.
                           auto base = jf::string_at(root, {"env", "ANTHROPIC_BASE_URL"});
                           if (!base) return std::nullopt;
                           return canonical(*base);
                         });
}

}  // namespace vosh_connectors
