#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vosh_core/error.hpp"
#include "vosh_core/time.hpp"

namespace vosh_core {

// The text id of an outside tool: lower-case ASCII letters, digits and "-".
struct ToolId {
  std::string value;

  ToolId() = default;
  explicit ToolId(std::string v) : value(std::move(v)) {}
  const std::string& str() const { return value; }
  auto operator<=>(const ToolId&) const = default;
};

enum class ToolStatus { Unconfigured, Routed, Drifted, Disconnected, Orphaned };

// "unconfigured", "routed", "drifted", "disconnected", "orphaned".
std::string_view to_string(ToolStatus s);

struct ToolDescriptor {
  ToolId id;
  std::string name;
  std::optional<std::string> version;
  std::filesystem::path config_path;
  std::vector<std::filesystem::path> extra_paths;
};

struct InstallReceipt {
  ToolId tool;
  std::string managed_hash;
  std::filesystem::path config_path;
  std::filesystem::path backup_dir;
  std::string proxy_base;
  UtcTime installed_at{};

  bool operator==(const InstallReceipt&) const = default;
};

// Never serialised.
struct ProxyConfig {
  std::string upstream_base;
  std::string api_key;
  std::uint16_t listen_port = 0;
};

// The persistent wiring state, "manifest.json".
struct Manifest {
  std::uint32_t schema = 0;
  std::string api_key;
  std::map<std::string, InstallReceipt> tools;
  std::optional<UtcTime> updated_at;
  std::optional<double> cost_cap_daily_usd;
  std::optional<std::string> default_tier;
  std::map<std::string, std::string> tool_tier_overrides;
};

// JSON forms. Writers fail only for a path that is not valid UTF-8 ("path
// contains invalid UTF-8 characters", as a Json error).
Result<std::string> to_json_compact(const ToolDescriptor& d);
Result<std::string> to_json_compact(const InstallReceipt& r);
// Appends the compact JSON of the record to `out`.
Result<void> write_json(std::string& out, const ToolDescriptor& d);
Result<void> write_json(std::string& out, const InstallReceipt& r);

// The manifest file's pretty layout (two-space indent, no final newline).
Result<std::string> manifest_to_json(const Manifest& m);
// Reads a manifest file's text; errors are Json with the reader's text.
Result<Manifest> manifest_from_json(std::string_view text);
// Reads one receipt object's text.
Result<InstallReceipt> receipt_from_json(std::string_view text);

class ManifestStore;

// One outside tool's wiring. Implementations hold no data and are shared
// between threads.
class ToolConnector {
 public:
  virtual ~ToolConnector() = default;
  virtual ToolId id() const = 0;
  virtual std::string name() const = 0;
  virtual std::vector<std::filesystem::path> config_paths() const = 0;
  virtual Result<std::optional<ToolDescriptor>> detect() const = 0;
  virtual Result<InstallReceipt> install(const ProxyConfig& cfg, ManifestStore& store) const = 0;
  virtual Result<void> uninstall(const InstallReceipt& receipt, ManifestStore& store) const = 0;
  virtual Result<ToolStatus> status(const std::optional<InstallReceipt>& receipt) const = 0;
  // The status read from `written`, the files this wiring's connects wrote
  // (empty when none are recorded). A connector that finds its files afresh
  // each time reads these instead, as a fresh look can miss a file it wired
  // or find one it never wrote.
  virtual Result<ToolStatus> status_of_written(
      const std::optional<InstallReceipt>& receipt,
      const std::vector<std::filesystem::path>& written) const {
    (void)written;
    return status(receipt);
  }
};

// How the job of a single install left it.
enum class InstallEnd {
  Recorded,     // its receipt is stored
  Closed,       // it failed and was undone, or is left as it stands by design
  UndoPending,  // it failed and its undo did not finish: the next start,
                // reset or disconnect finishes it
};

// The install manifest and the configuration backups. Callers serialise use.
class ManifestStore {
 public:
  virtual ~ManifestStore() = default;
  virtual Result<Manifest> read() = 0;
  virtual Result<void> write(const Manifest& m) = 0;
  // Returns the path of the backup written (or of its absence marker).
  virtual Result<std::filesystem::path> snapshot(const ToolId& tool,
                                                 const std::filesystem::path& file) = 0;
  virtual Result<void> restore(const ToolId& tool, const std::filesystem::path& file) = 0;

  // What lets a disconnect undo every write and a restart finish an install
  // a crash cut short. A store kept in memory needs none of it: the defaults
  // record nothing.

  // Opens the journal entry of one install. `prior` is the tool's receipt to
  // put back when the install is cut short; `batch` the preflight directory
  // of the batch it belongs to (a batch cut short is undone whole).
  virtual Result<void> begin_install(const ToolId& tool, const std::optional<InstallReceipt>& prior,
                                     const std::optional<std::filesystem::path>& batch) {
    (void)tool, (void)prior, (void)batch;
    return {};
  }
  // Before an install writes `bytes` to `file`: snapshots the file when the
  // tool has not written it yet and records the write.
  virtual Result<void> before_write(const ToolId& tool, const std::filesystem::path& file,
                                    std::string_view bytes) {
    (void)tool, (void)file, (void)bytes;
    return {};
  }
  // Before an install creates `dirs` (outermost first) for a tool file.
  virtual Result<void> before_create_dirs(const ToolId& tool,
                                          const std::vector<std::filesystem::path>& dirs) {
    (void)tool, (void)dirs;
    return {};
  }
  // Ends a single install's entry (see InstallEnd). A stored receipt also
  // settles the undos earlier jobs left pending for the tool.
  virtual Result<void> end_install(const ToolId& tool, InstallEnd how) {
    (void)tool, (void)how;
    return {};
  }
  // Closes every entry of a batch that finished or was rolled back, but
  // those of the `unfinished` tools, whose undo failed: they stay, pending.
  virtual Result<void> end_batch(const std::filesystem::path& batch,
                                 const std::vector<ToolId>& unfinished) {
    (void)batch, (void)unfinished;
    return {};
  }
  // The tools with an undo left pending by a job that has ended, in id
  // order.
  virtual Result<std::vector<ToolId>> pending_undos() { return std::vector<ToolId>{}; }
  // Puts back every file the tool's installs wrote as it was before the
  // first of them, `first` before the others, then forgets them, removes
  // the directories they created that are empty and settles the tool's
  // pending undos. True when a file was restored.
  virtual Result<bool> restore_written(const ToolId& tool, const std::filesystem::path& first) {
    (void)tool, (void)first;
    return false;
  }
  // The files each tool's connects wrote, by tool id.
  virtual Result<std::map<std::string, std::vector<std::filesystem::path>>> written_files() {
    return std::map<std::string, std::vector<std::filesystem::path>>{};
  }
};

}  // namespace vosh_core
