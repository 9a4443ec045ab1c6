#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vosh_core/ipc.hpp"
#include "vosh_core/time.hpp"
#include "vosh_headers.hpp"

namespace vosh_daemon {

inline constexpr std::size_t ACTIVITY_LOG_CAPACITY = 1000;
// What the saving of a request is measured against.
inline constexpr std::string_view BASELINE_FLAGSHIP_MODEL = "claude-opus-4-6";
inline constexpr double FLAGSHIP_USD_PER_1K_OUTPUT = 0.045;

// The newest exchanges of the data plane, oldest first, in memory only.
// Every operation holds the one mutex for its whole run and hands out copies.
class ActivityLog {
 public:
  ActivityLog();
  static std::shared_ptr<ActivityLog> create() { return std::make_shared<ActivityLog>(); }

  // At capacity the oldest entry makes room.
  void push(vosh_core::ipc::ActivityEntry entry);
  // The last min(n, size) entries, oldest first.
  std::vector<vosh_core::ipc::ActivityEntry> tail(std::size_t n) const;
  std::optional<vosh_core::ipc::ActivityEntry> get(std::string_view id) const;
  std::optional<vosh_core::ipc::ActivityEntry> most_recent() const;
  std::optional<vosh_core::ipc::ActivityEntry> last_for_tool(std::string_view tool_id) const;
  // Entries stamped since 00:00 UTC of today / of the 1st of this month.
  std::vector<vosh_core::ipc::ActivityEntry> today_entries() const;
  std::vector<vosh_core::ipc::ActivityEntry> month_entries() const;
  std::vector<vosh_core::ipc::ActivityEntry> entries_since(vosh_core::UtcTime cutoff) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<vosh_core::ipc::ActivityEntry> entries_;
  // Entry id to its push sequence number; the position is that number minus
  // the sequence number of the front entry, so eviction needs no rebuild.
  // Keys view the ids of the entries themselves (a deque keeps its elements
  // in place), so a push copies no id.
  std::unordered_map<std::string_view, std::uint64_t> index_;
  std::uint64_t front_seq_ = 0;
};

vosh_core::UtcTime utc_day_start(vosh_core::UtcTime t);
vosh_core::UtcTime utc_month_start(vosh_core::UtcTime t);

// A new ULID in its 26-character Crockford base-32 form.
std::string new_ulid();

vosh_core::ipc::ActivityEntry build_entry(ParsedVoshHeaders facts,
                                          std::optional<std::string> tool_id,
                                          std::uint16_t status_code, std::uint32_t tokens_in,
                                          std::uint32_t tokens_out,
                                          std::optional<std::string> error_message);

// Spend per tier, largest spend first.
std::vector<vosh_core::ipc::TierSlice> tier_slices(
    const std::vector<vosh_core::ipc::ActivityEntry>& entries);

vosh_core::ipc::ActivityDetail build_detail(vosh_core::ipc::ActivityEntry entry,
                                            const ParsedVoshHeaders& facts);

}  // namespace vosh_daemon
