/*
 * Copies the connectors' configuration into a new directory under the vosh home, and keeps a
 * marker file there while a batch of changes runs. preflight_snapshot returns the directory, which
 * the caller then passes to mark_batch_in_progress and, once the batch is over, to
 * clear_batch_in_progress. A marker that was not cleared is how find_orphan_in_progress_batches
 * later recognises an interrupted batch. State lives on disk alone, so the search works from
 * another process too. Failures come back as Result values built from errno or an error_code.
 */
#include "vosh_connectors/preflight.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vosh_core/paths.hpp"
#include "vosh_core/time.hpp"

namespace vosh_connectors {

namespace fs = std::filesystem;
using vosh_core::fail;
using vosh_core::VoshError;

namespace {

// Closes a descriptor on every path out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A single write may take fewer bytes than asked, so the view shrinks by what was accepted: of 10
// bytes with 4 written, the next round offers the last 6. EINTR repeats the call with nothing
// consumed.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(VoshError::last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Creates or truncates `path` and writes `bytes` (no temporary file).
Result<void> write_plain(const fs::path& path, std::string_view bytes, mode_t mode = 0666) {
  // The mode applies when the file is created and is still reduced by the umask; an existing file
  // keeps its permission bits.
  Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (out.fd < 0) return fail(VoshError::last_os_error());
  return write_all(out.fd, bytes);
}

// Copies the bytes and permission bits of the regular file `src`.
Result<void> copy_regular(const fs::path& src, const fs::path& dst) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return fail(VoshError::last_os_error());
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return fail(VoshError::last_os_error());
  // The copy starts owner-only and gets the source's bits at the very end, so a half-filled copy
  // is not readable by others. The late fchmod also avoids the umask, which would cut bits from a
  // mode given to open.
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.fd < 0) return fail(VoshError::last_os_error());
  char buf[65536];
  while (true) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(VoshError::last_os_error());
    }
    if (n == 0) break;
    VOSH_TRY_VOID(write_all(out.fd, std::string_view(buf, static_cast<std::size_t>(n))));
  }
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) return fail(VoshError::last_os_error());
  return {};
}

Result<void> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(VoshError::io(ec));
  return {};
}

// The last component, ignoring trailing separators; none for "", "/", "."
// and "..".
std::optional<std::string> last_component(const fs::path& p) {
  // Trailing slashes and "/." can alternate, so both are stripped until neither is left: "/a/b/./"
  // becomes "/a/b/.", then "/a/b", and yields "b". "/" shrinks to an empty string and gives none.
  std::string s = p.native();
  while (true) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    if (s.size() >= 2 && s.ends_with("/.")) {
      s.resize(s.size() - 2);
      continue;
    }
    break;
  }
  auto slash = s.rfind('/');
  std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // The name ends up in a JSON line, and nlohmann's dump() throws on invalid UTF-8.
  return vosh_core::utf8_lossy(name);
}

// "%Y%m%dT%H%M%S%fZ" with nine fraction digits.
std::string stamp(vosh_core::UtcTime t) {
  using namespace std::chrono;
  // Midnight of the same day splits the time into a calendar date and a time of day. With fixed
  // widths, 09:05:07.25 gives "T090507250000000Z", and names sort by time as plain text.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{t - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}{:09}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

std::uint32_t random_u32() {
  std::uint32_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  // getrandom may deliver fewer bytes than requested, so the count carries on from where it
  // stopped. After a failure, the bytes not filled stay zero.
  std::size_t got = 0;
  while (got < sizeof v) {
    ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the name's time stamp still separates batches
    }
    got += static_cast<std::size_t>(n);
  }
  return v;
}

}  // namespace

Result<void> copy_path(const fs::path& src, const fs::path& dst) {
  struct stat st {};
  // lstat looks at the link itself, so a link to a directory is not descended into and a cycle of
  // links cannot make the recursion endless. A link to a regular file is copied as that file's
  // content.
  if (::lstat(src.c_str(), &st) != 0) return fail(VoshError::last_os_error());
  if (S_ISDIR(st.st_mode)) {
    VOSH_TRY_VOID(make_dirs(dst));
    DIR* d = ::opendir(src.c_str());
    if (d == nullptr) return fail(VoshError::last_os_error());
    struct Closer {
      DIR* d;
      ~Closer() { ::closedir(d); }
    } closer{d};
    while (true) {
      // readdir returns null both at the end and on failure, and errno is what tells them apart.
      // It must be reset in each round because the recursive copy below can leave an old value
      // behind.
      errno = 0;
      dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) return fail(VoshError::last_os_error());
        break;
      }
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      VOSH_TRY_VOID(copy_path(src / e->d_name, dst / e->d_name));
    }
    return {};
  }
  if (S_ISREG(st.st_mode)) return copy_regular(src, dst);
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    if (::stat(src.c_str(), &target) == 0 && S_ISREG(target.st_mode)) return copy_regular(src, dst);
    return {};  // dangling, or leads to something that is not a file
  }
  return {};  // pipes, sockets and devices are not configuration
}

// The first error ends the run, and what was copied until then stays in the directory. Each
// connector gets a subdirectory named after its id, so ids must differ or one paths.jsonl would
// overwrite another.
Result<fs::path> preflight_snapshot(std::span<const vosh_core::ToolConnector* const> connectors) {
  auto now = vosh_core::now_utc();
  std::string name = fmt::format("preflight-{}-{}", stamp(now), random_u32());
  VOSH_TRY(home, vosh_core::vosh_home());
  fs::path dir = home / name;
  // Not recursive and never reused: a colliding name fails instead of two
  // batches sharing one directory. Owner-only, since the copies may hold
  // credentials.
  if (::mkdir(dir.c_str(), 0700) != 0) return fail(VoshError::last_os_error());

  for (const auto* c : connectors) {
    fs::path sub = dir / c->id().str();
    VOSH_TRY_VOID(make_dirs(sub));
    std::string index;
    auto paths = c->config_paths();
    for (std::size_t i = 0; i < paths.size(); ++i) {
      struct stat st {};
      // A path that cannot be examined, such as a tool's file that does not exist yet, is skipped
      // without an error.
      if (::stat(paths[i].c_str(), &st) != 0) continue;
      auto last = last_component(paths[i]);
      // The position in config_paths keeps equal file names apart. Skipped paths still count: if
      // the first is missing and the second is "settings.json", the copy is "1-settings.json".
      std::string copy_name = last ? fmt::format("{}-{}", i, *last) : fmt::format("file-{}", i);
      VOSH_TRY_VOID(copy_path(paths[i], sub / copy_name));
      // One JSON object per line links the copy's name to the place it came from. A connector with
      // nothing to copy gets no index file.
      nlohmann::ordered_json line;
      line["dst"] = copy_name;
      line["src"] = vosh_core::display_path(paths[i]);
      if (!index.empty()) index += '\n';
      index += line.dump();
    }
    if (!index.empty()) {
      index += '\n';
      VOSH_TRY_VOID(write_plain(sub / "paths.jsonl", index));
    }
  }
  return dir;
}

Result<fs::path> preflight_snapshot(
    const std::vector<std::unique_ptr<vosh_core::ToolConnector>>& connectors) {
  // The span points into this local vector, which outlives the call; ownership of the connectors
  // stays with the caller.
  std::vector<const vosh_core::ToolConnector*> raw;
  raw.reserve(connectors.size());
  for (const auto& c : connectors) raw.push_back(c.get());
  return preflight_snapshot(std::span<const vosh_core::ToolConnector* const>(raw));
}

Result<void> mark_batch_in_progress(const fs::path& dir, std::span<const std::string> tool_ids) {
  nlohmann::ordered_json marker;
  marker["started_at"] = vosh_core::format_rfc3339_offset(vosh_core::now_utc());
  marker["tool_ids"] = nlohmann::ordered_json::array();
  for (const auto& id : tool_ids) marker["tool_ids"].push_back(vosh_core::utf8_lossy(id));
  return write_plain(dir / BATCH_MARKER_NAME, marker.dump());
}

Result<void> clear_batch_in_progress(const fs::path& dir) {
  fs::path marker = dir / BATCH_MARKER_NAME;
  // A marker that is already gone counts as success, so clearing twice is harmless.
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return fail(VoshError::last_os_error());
  return {};
}

// The marker's presence is the whole test, so a batch that is still running is reported too.
// Results come in directory order, unsorted, and a vosh home that does not exist gives an empty
// list.
Result<std::vector<fs::path>> find_orphan_in_progress_batches() {
  VOSH_TRY(home, vosh_core::vosh_home());
  std::vector<fs::path> found;
  DIR* d = ::opendir(home.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return found;
    return fail(VoshError::last_os_error());
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  while (true) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return fail(VoshError::last_os_error());
      break;
    }
    std::string_view name(e->d_name);
    if (!vosh_core::is_valid_utf8(name) || !name.starts_with("preflight-")) continue;
    fs::path entry = home / e->d_name;
    struct stat st {};
    if (::stat((entry / BATCH_MARKER_NAME).c_str(), &st) == 0) found.push_back(entry);
  }
  return found;
}

}  // namespace vosh_connectors
