#include "vosh_manifest/backup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include "vosh_core/fs.hpp"
#include "vosh_core/json.hpp"
#include "vosh_core/log.hpp"
#include "vosh_manifest/atomic.hpp"

namespace vosh_manifest {

namespace fs = std::filesystem;
using vosh_core::fail;
using vosh_core::ToolId;
using vosh_core::VoshError;

namespace {

constexpr std::string_view kShaSuffix = ".sha256";
constexpr std::string_view kLinkSuffix = ".symlink-meta";
constexpr std::string_view kAbsentSuffix = ".absent";
// "2025-01-31T09-04-05-007Z"
constexpr size_t kStampLen = 24;
constexpr size_t kPathDigestLen = 16;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

std::string stamp(vosh_core::UtcTime t) {
  using namespace std::chrono;
  // Rounding down to the millisecond makes 09:04:05.0079 read 09-04-05-007. The fixed widths with
  // leading zeros are what let plain byte order stand for time order in find_latest.
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss hms{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}-{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

// The time a new snapshot is named after. Two snapshots stamped in the same
// millisecond could not be told apart in time, and which of two tools'
// snapshots of a shared file is the later one decides what a restore of it
// supersedes; so each is stamped at least a millisecond after the last.
vosh_core::UtcTime now() {
  using namespace std::chrono;
  static std::mutex mutex;
  static sys_time<milliseconds> last{};
  std::lock_guard lock(mutex);
  auto t = floor<milliseconds>(system_clock::now());
  if (t <= last) t = last + milliseconds(1);
  last = t;
  return time_point_cast<nanoseconds>(t);
}

// The file-name part of a snapshot's name; "config" for a path without one.
std::string name_part(const fs::path& file) {
  // A path that ends in a slash has an empty file name.
  fs::path name = file.filename();
  if (name.empty()) return "config";
  // Invalid bytes are replaced because find_latest skips names that are not UTF-8. Two names that
  // become equal this way still differ in their path digest.
  return vosh_core::utf8_lossy(name.native());
}

// Snapshots of one file are keyed by its full path, normalised so that
// "a//b" and "a/b" share them.
std::string path_digest(const fs::path& file) {
  // The normalising works on the text alone: links are not followed, and a relative path and its
  // absolute form give different digests.
  return vosh_core::sha256_hex(file.lexically_normal().native()).substr(0, kPathDigestLen);
}

bool is_stamp(std::string_view s) {
  if (s.size() != kStampLen) return false;
  // In the shape, "d" stands for one digit and any other character for itself. Only the form is
  // checked, so a month of 99 would pass.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd-dddZ";
  for (size_t i = 0; i < kStampLen; ++i) {
    bool ok = kShape[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

enum class Match { None, Snapshot, Marker };

// Whether `entry` is "{stamp}-{tail}" (a snapshot) or "{stamp}-{tail}.absent"
// (an absence marker). Matching the whole tail keeps "my-config.toml" apart
// from "config.toml", and a tool file that itself ends in ".absent" apart
// from a marker.
Match match(std::string_view entry, std::string_view tail) {
  // The length is tested first so that the reads below stay in bounds: 24 characters of stamp, the
  // dash and at least one more.
  if (entry.size() <= kStampLen + 1 || !is_stamp(entry.substr(0, kStampLen)) ||
      entry[kStampLen] != '-') {
    return Match::None;
  }
  std::string_view rest = entry.substr(kStampLen + 1);
  if (rest == tail) return Match::Snapshot;
  // The lengths must add up exactly. For the tail "a.toml", "a.toml.absent" is a marker, but
  // "a.toml.bak.absent" is not.
  if (rest.size() == tail.size() + kAbsentSuffix.size() && rest.starts_with(tail) &&
      rest.ends_with(kAbsentSuffix)) {
    return Match::Marker;
  }
  return Match::None;
}

struct Found {
  fs::path path;
  bool absent = false;
};

// The newest backup of exactly `file` in `dir`, else the newest one named in
// the older layout (no path digest) after the file name alone.
Result<std::optional<Found>> find_latest(const fs::path& dir, const fs::path& file);

// A name in the path-keyed layout: "{stamp}-{16 hex}-...".
bool is_keyed(std::string_view entry) {
  // 24 + 1 + 16 + 1 = 42, so the second dash is at index 41 and at least one character of file
  // name must follow it.
  constexpr size_t n = kStampLen + 1 + kPathDigestLen + 1;
  return entry.size() > n && is_stamp(entry.substr(0, kStampLen)) && entry[kStampLen] == '-' &&
         is_lower_hex(entry.substr(kStampLen + 1, kPathDigestLen)) && entry[n - 1] == '-';
}

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

Result<void> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(VoshError::io(ec));
  return {};
}

// Reads a small sidecar whole, without a cap.
Result<std::string> read_whole(const fs::path& p) {
  return vosh_core::read_capped_bytes(p, UINT64_MAX);
}

Result<std::optional<Found>> find_latest(const fs::path& dir, const fs::path& file) {
  const std::string keyed_tail = fmt::format("{}-{}", path_digest(file), name_part(file));
  // Names without a path digest can only be matched by a readable file name.
  const std::string legacy_tail = file.filename().native();
  const bool legacy_ok = !legacy_tail.empty() && vosh_core::is_valid_utf8(legacy_tail);

  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // The directory appears with the first snapshot, so its absence means that nothing was
    // recorded and is no error.
    if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
    return fail(VoshError::io(ec));
  }
  std::optional<std::pair<std::string, bool>> keyed;
  std::optional<std::pair<std::string, bool>> legacy;
  auto keep_newest = [](auto& slot, std::string name, Match m) {
    // Byte order is time order; for one stamp the ".absent" marker sorts last.
    if (!slot || slot->first < name) slot.emplace(std::move(name), m == Match::Marker);
  };
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(VoshError::io(ec));
    // The status of the entry itself is taken, so a symbolic link in this directory does not count
    // as a snapshot.
    fs::file_status st = it->symlink_status(ec);
    if (ec) return fail(VoshError::io(ec));
    if (!fs::is_regular_file(st)) continue;
    std::string name = it->path().filename().native();
    if (!vosh_core::is_valid_utf8(name)) continue;
    // Sidecars carry their snapshot's name. In the older layout the digest sidecar of "a.toml"
    // would otherwise pass for a snapshot of a file called "a.toml.sha256".
    if (ends_with(name, kLinkSuffix) || ends_with(name, kShaSuffix)) continue;
    if (is_keyed(name)) {
      if (Match m = match(name, keyed_tail); m != Match::None) keep_newest(keyed, name, m);
    } else if (legacy_ok) {
      if (Match m = match(name, legacy_tail); m != Match::None) keep_newest(legacy, name, m);
    }
  }
  // A failed increment turns the iterator into the end one and so leaves the loop; without this
  // check a partial scan would pass for a full one.
  if (ec) return fail(VoshError::io(ec));
  // A keyed name wins even over a later one in the older layout, which cannot tell files of the
  // same name in different directories apart.
  auto& pick = keyed ? keyed : legacy;
  if (!pick) return std::nullopt;
  return Found{dir / pick->first, pick->second};
}

}  // namespace

std::string snapshot_file_name(vosh_core::UtcTime t, const fs::path& file) {
  return fmt::format("{}-{}-{}", stamp(t), path_digest(file), name_part(file));
}

Result<fs::path> BackupRoot::snapshot(const ToolId& tool, const fs::path& file) const {
  struct stat st {};
  // lstat looks at the link itself. With stat, a link would look like the file it points to and
  // its target would go unrecorded.
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return snapshot_absent(tool, file);
    return fail(VoshError::last_os_error());
  }
  if (!S_ISLNK(st.st_mode)) {
    VOSH_TRY(bytes, vosh_core::read_capped_bytes(file, vosh_core::STORED_STATE_CAP));
    return snapshot_bytes(tool, file, bytes);
  }

  std::error_code ec;
  // This is the target as the link holds it, perhaps relative. The read below goes through the
  // link and gets the bytes of the file behind it.
  fs::path target = fs::read_symlink(file, ec);
  if (ec) return fail(VoshError::io(ec));
  auto bytes = vosh_core::read_capped_bytes(file, vosh_core::STORED_STATE_CAP);
  if (!bytes) {
    // A dangling link restores as "nothing there".
    if (vosh_core::is_not_found(bytes.error())) return snapshot_absent(tool, file);
    return fail(bytes.error());
  }
  fs::path dir = tool_dir(tool);
  VOSH_TRY_VOID(create_dirs(dir));
  // The name is made once, as both sidecars are found by adding a suffix to it; a second call to
  // now() could give another stamp.
  fs::path snap = dir / snapshot_file_name(now(), file);
  VOSH_TRY_VOID(atomic_write_bytes(snap, *bytes));
  // The digest comes from the bytes in memory and not from the stored copy, so a later check also
  // notices a copy that reached the disk wrongly.
  VOSH_TRY_VOID(write_sha_sidecar(snap, *bytes));
  nlohmann::json meta = {{"link_target", vosh_core::display_path(target)}};
  VOSH_TRY_VOID(atomic_write_bytes(with_suffix(snap, kLinkSuffix), meta.dump()));
  return snap;
}

Result<fs::path> BackupRoot::snapshot_bytes(const ToolId& tool, const fs::path& file,
                                            std::string_view bytes) const {
  fs::path dir = tool_dir(tool);
  VOSH_TRY_VOID(create_dirs(dir));
  fs::path snap = dir / snapshot_file_name(now(), file);
  VOSH_TRY_VOID(atomic_write_bytes(snap, bytes));
  VOSH_TRY_VOID(write_sha_sidecar(snap, bytes));
  return snap;
}

Result<fs::path> BackupRoot::snapshot_absent(const ToolId& tool, const fs::path& file) const {
  fs::path dir = tool_dir(tool);
  VOSH_TRY_VOID(create_dirs(dir));
  // The suffix follows the complete snapshot name, which is the form match() and
  // is_absence_marker() look for. A marker gets no digest sidecar, as it has no bytes to check.
  fs::path marker = with_suffix(dir / snapshot_file_name(now(), file), kAbsentSuffix);
  VOSH_TRY_VOID(atomic_write_bytes(marker, ""));
  return marker;
}

Result<void> BackupRoot::write_sha_sidecar(const fs::path& snapshot, std::string_view bytes) {
  return atomic_write_bytes(with_suffix(snapshot, kShaSuffix), vosh_core::sha256_hex(bytes));
}

Result<std::optional<fs::path>> BackupRoot::latest_snapshot_for(const ToolId& tool,
                                                                const fs::path& file) const {
  VOSH_TRY(found, find_latest(tool_dir(tool), file));
  if (!found) return std::nullopt;
  return found->path;
}

Result<void> BackupRoot::restore_latest(const ToolId& tool, const fs::path& file) const {
  // Uses find_latest directly, because latest_snapshot_for returns only the path and loses whether
  // it is a marker.
  VOSH_TRY(latest, find_latest(tool_dir(tool), file));
  if (!latest) return fail(VoshError::BackupMissing{tool.str()});
  return restore_found(latest->path, latest->absent, file);
}

bool BackupRoot::taken_after(const fs::path& a, const fs::path& b) {
  return a.filename().native().substr(0, kStampLen) > b.filename().native().substr(0, kStampLen);
}

bool BackupRoot::is_absence_marker(const fs::path& snapshot, const fs::path& file) {
  // The marker is the snapshot's name plus ".absent"; a tool file that itself
  // ends in ".absent" keeps its bytes snapshot apart by the name part.
  const std::string whole = snapshot.filename().native();
  std::string_view name = whole;
  if (!name.ends_with(kAbsentSuffix)) return false;
  name.remove_suffix(kAbsentSuffix.size());
  // For a file "x.absent", the bytes snapshot "...-x.absent" is cut to "...-x", which does not end
  // in "-x.absent", so it is no marker; "...-x.absent.absent" is one. The snapshot must belong to
  // this file, since only the end of the name is compared.
  return name.ends_with("-" + name_part(file));
}

Result<void> BackupRoot::restore_snapshot(const fs::path& snapshot, const fs::path& file) {
  return restore_found(snapshot, is_absence_marker(snapshot, file), file);
}

Result<std::optional<std::string>> BackupRoot::snapshot_digest(const fs::path& snapshot,
                                                               const fs::path& file) {
  if (is_absence_marker(snapshot, file)) return std::optional<std::string>();
  VOSH_TRY(bytes, read_snapshot_verified(snapshot));
  return std::optional<std::string>(vosh_core::sha256_hex(bytes));
}

Result<std::optional<BackupRoot::RecordedLink>> BackupRoot::recorded_link(const fs::path& snapshot,
                                                                          const fs::path& file) {
  fs::path meta_path = with_suffix(snapshot, kLinkSuffix);
  struct stat meta_st {};
  // Snapshots of plain files have no such sidecar, so nothing found here is the ordinary case.
  if (::stat(meta_path.c_str(), &meta_st) != 0) return std::optional<RecordedLink>();

  VOSH_TRY(meta_text, read_whole(meta_path));
  VOSH_TRY(meta, vosh_core::parse_json(meta_text));
  auto found = meta.is_object() ? meta.find("link_target") : meta.end();
  if (found == meta.end() || !found->is_string()) {
    return fail(
        VoshError::config_parse(meta_path, "symlink-meta sidecar missing `link_target` field"));
  }
  fs::path target = found->get<std::string>();
  // Resolved exactly as the link itself will be: a relative target from the
  // link's directory, an absolute one as it is.
  fs::path destination = file.parent_path() / target;
  return std::optional<RecordedLink>(RecordedLink{std::move(target), std::move(destination)});
}

Result<void> BackupRoot::restore_found(const fs::path& snap, bool absent, const fs::path& file) {
  if (absent) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return fail(VoshError::last_os_error());
    return {};
  }

  VOSH_TRY(link, recorded_link(snap, file));
  VOSH_TRY(bytes, read_snapshot_verified(snap));
  if (!link) return vosh_core::write_config_atomic(file, bytes);
  const fs::path& target = link->target;
  const fs::path& dest = link->destination;

  fs::path link_dir = file.parent_path();
  if (!link_dir.empty()) VOSH_TRY_VOID(create_dirs(link_dir));
  if (fs::path dest_dir = dest.parent_path(); !dest_dir.empty()) {
    VOSH_TRY_VOID(create_dirs(dest_dir));
  }
  VOSH_TRY_VOID(vosh_core::write_config_atomic(dest, bytes));
  // The link replaces what the wiring left in one rename: removing it first
  // would leave nothing at the path to a crash in between.
  return vosh_core::replace_with_symlink(target, file);
}

Result<std::string> BackupRoot::read_snapshot_verified(const fs::path& snapshot) {
  fs::path sidecar = with_suffix(snapshot, kShaSuffix);
  auto text = read_whole(sidecar);
  if (!text) {
    // Only a missing sidecar allows an unchecked read. One that exists but cannot be read is an
    // error, so that the check is not skipped by accident.
    if (vosh_core::is_not_found(text.error())) {
      vosh_core::log::warn("vosh_manifest::backup",
                           "snapshot has no sha256 sidecar; restoring unchecked (legacy backup)",
                           {{"path", vosh_core::display_path(snapshot)}});
      return vosh_core::read_capped_bytes(snapshot, vosh_core::STORED_STATE_CAP);
    }
    return fail(text.error());
  }
  if (!vosh_core::is_valid_utf8(*text)) {
    return fail(VoshError::io_custom(std::errc::illegal_byte_sequence,
                                     "stream did not contain valid UTF-8"));
  }
  // The view points into the sidecar text, which has to outlive it. Trimming white space at both
  // ends lets a digest stored with a final newline match.
  std::string_view expected = *text;
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!expected.empty() && is_space(expected.front())) expected.remove_prefix(1);
  while (!expected.empty() && is_space(expected.back())) expected.remove_suffix(1);
  return restore_bytes_checked(snapshot, expected);
}

Result<std::string> BackupRoot::restore_bytes_checked(const fs::path& snapshot,
                                                      std::string_view expected) {
  VOSH_TRY(bytes, vosh_core::read_capped_bytes(snapshot, vosh_core::STORED_STATE_CAP));
  std::string observed = vosh_core::sha256_hex(bytes);
  // The texts are compared byte for byte, so the expected digest must be bare hex in the same
  // letter case as sha256_hex gives. The bytes are returned only after they match.
  if (observed != expected) {
    return fail(VoshError::Drift{snapshot, std::move(observed), std::string(expected)});
  }
  return bytes;
}

}  // namespace vosh_manifest
