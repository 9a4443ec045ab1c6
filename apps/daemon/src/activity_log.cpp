/*
 * Keeps recent request records in a bounded queue and derives ids, per-tier spend and detail views
 * for them. build_entry makes a record with a fresh id and time, push stores it, and the read
 * methods copy records out, so tier_slices and build_detail work without the lock. Each pushed
 * entry takes the next sequence number, and get turns that number back into a queue position.
 * Index keys are views into the stored ids, so a key must leave the index before its entry leaves
 * the queue.
 */
#include "activity_log.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <span>

#include <fmt/format.h>

namespace vosh_daemon {

namespace ipc = vosh_core::ipc;
using vosh_core::UtcTime;

ActivityLog::ActivityLog() {
  // Room for a full log up front, so the index does not rehash while a push holds the lock.
  index_.reserve(ACTIVITY_LOG_CAPACITY);
}

void ActivityLog::push(ipc::ActivityEntry entry) {
  // Freed after the lock: every request of every thread pushes here.
  std::optional<ipc::ActivityEntry> evicted;
  // Locals are destroyed in reverse order, so the lock has to stay declared after evicted for the
  // old entry to be freed outside it.
  std::lock_guard lock(mu_);
  if (entries_.size() >= ACTIVITY_LOG_CAPACITY) {
    // The key goes before the entry is moved, as the move may take away the characters it views.
    // With ids A, B, A pushed as 0, 1, 2 the index holds A as 2, so evicting number 0 leaves that
    // key alone.
    const auto old = index_.find(entries_.front().summary.id);
    // Only drop the key when it still names the evicted entry.
    if (old != index_.end() && old->second == front_seq_) index_.erase(old);
    evicted = std::move(entries_.front());
    entries_.pop_front();
    ++front_seq_;
  }
  // With front_seq_ at 5 and 999 entries left after an eviction, the new entry gets 1004, and get
  // later finds it at 1004 - 5 = 999, the last place.
  const std::uint64_t seq = front_seq_ + entries_.size();
  entries_.push_back(std::move(entry));
  const std::string_view id = entries_.back().summary.id;
  // A repeated id names the newest entry; its key must view that entry's id.
  if (auto [it, added] = index_.try_emplace(id, seq); !added) {
    // try_emplace keeps the existing key, which views the older entry's string. Changing just the
    // number would leave that view dangling once the older entry is evicted, so the whole pair is
    // replaced.
    index_.erase(it);
    index_.emplace(id, seq);
  }
}

std::vector<ipc::ActivityEntry> ActivityLog::tail(std::size_t n) const {
  std::lock_guard lock(mu_);
  const std::size_t take = std::min(n, entries_.size());
  return {entries_.end() - static_cast<std::ptrdiff_t>(take), entries_.end()};
}

std::optional<ipc::ActivityEntry> ActivityLog::get(std::string_view id) const {
  std::lock_guard lock(mu_);
  const auto it = index_.find(id);
  // A number below front_seq_ is tested before the subtraction, which is unsigned and would wrap
  // to a huge position.
  if (it == index_.end() || it->second < front_seq_) return std::nullopt;
  const auto pos = it->second - front_seq_;
  if (pos >= entries_.size()) return std::nullopt;
  return entries_[pos];
}

std::optional<ipc::ActivityEntry> ActivityLog::most_recent() const {
  std::lock_guard lock(mu_);
  if (entries_.empty()) return std::nullopt;
  return entries_.back();
}

std::optional<ipc::ActivityEntry> ActivityLog::last_for_tool(std::string_view tool_id) const {
  std::lock_guard lock(mu_);
  // Walks from the newest entry back, so the first match is the latest one; entries without a
  // tool_id are passed over.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->summary.tool_id && *it->summary.tool_id == tool_id) return *it;
  }
  return std::nullopt;
}

std::vector<ipc::ActivityEntry> ActivityLog::entries_since(UtcTime cutoff) const {
  std::lock_guard lock(mu_);
  std::vector<ipc::ActivityEntry> out;
  // Entries lie in push order and push does not look at ts, so the scan covers the whole queue
  // rather than assuming sorted stamps. An entry stamped exactly at the cutoff is included.
  for (const auto& e : entries_) {
    if (e.summary.ts >= cutoff) out.push_back(e);
  }
  return out;
}

std::vector<ipc::ActivityEntry> ActivityLog::today_entries() const {
  // entries_since locks the mutex itself, and a std::mutex must not be locked twice by one thread,
  // so no lock is taken here.
  return entries_since(utc_day_start(vosh_core::now_utc()));
}

std::vector<ipc::ActivityEntry> ActivityLog::month_entries() const {
  return entries_since(utc_month_start(vosh_core::now_utc()));
}

std::size_t ActivityLog::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

UtcTime utc_day_start(UtcTime t) {
  return std::chrono::floor<std::chrono::days>(t);
}

UtcTime utc_month_start(UtcTime t) {
  // Splits the day into calendar fields and rebuilds it with day 1: 17 March 15:30 becomes 1 March
  // 00:00.
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return std::chrono::sys_days{ymd.year() / ymd.month() / std::chrono::day{1}};
}

namespace {

// Kernel random bytes, fetched a few hundred at a time per thread: one
// getrandom call per entry was a system call per request.
void random_bytes(std::span<unsigned char> out) {
  thread_local std::array<unsigned char, 400> pool;
  // Counts the unused bytes at the end of the pool. A 10-byte request on a fresh pool takes bytes
  // 0 to 9 and leaves 390, so the next one starts at 400 - 390 = 10.
  thread_local std::size_t left = 0;
  for (std::size_t done = 0; done < out.size();) {
    if (left == 0) {
      std::size_t got = 0;
      // getrandom may deliver fewer bytes than asked for, so the loop goes on until the pool is
      // full.
      while (got < pool.size()) {
        const ssize_t n = ::getrandom(pool.data() + got, pool.size() - got, 0);
        if (n < 0) {
          if (errno == EINTR) continue;
          std::abort();  // no kernel random source: nothing sound to fall back on
        }
        got += static_cast<std::size_t>(n);
      }
      left = pool.size();
    }
    const std::size_t take = std::min(left, out.size() - done);
    const std::size_t from = pool.size() - left;
    std::copy_n(pool.begin() + static_cast<std::ptrdiff_t>(from), take,
                out.begin() + static_cast<std::ptrdiff_t>(done));
    // Bytes handed out are not kept.
    std::fill_n(pool.begin() + static_cast<std::ptrdiff_t>(from), take, 0);
    left -= take;
    done += take;
  }
}

}  // namespace

std::string new_ulid() {
  // The symbols are in ascending ASCII order, so comparing two ids as text compares their bits,
  // timestamp first.
  static constexpr char ALPHABET[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::array<unsigned char, 16> bytes{};
  auto stamp = static_cast<std::uint64_t>(ms);
  // Stores the low 48 bits of the time with the most significant byte first, which the text
  // ordering depends on.
  for (int i = 5; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(stamp & 0xFF);
    stamp >>= 8;
  }
  // The other ten bytes are random, so ids from the same millisecond have no set order.
  random_bytes(std::span(bytes).subspan(6));
  // 128 bits as 26 groups of 5 bits, most significant first; the text
  // carries 130 bits, so the first group has two leading zero bits.
  std::string out(26, '0');
  for (int i = 0; i < 26; ++i) {
    unsigned group = 0;
    for (int k = 0; k < 5; ++k) {
      // Bit 0 is the top bit of bytes[0]. Character 0 covers bits -2 to 2 and character 25 ends at
      // bit 127. A first byte of 0x01 gives groups 0 and 1, so the text starts with "01".
      const int bit = i * 5 + k - 2;
      group <<= 1;
      if (bit >= 0) {
        const auto byte = bytes[static_cast<std::size_t>(bit / 8)];
        group |= (byte >> (7 - bit % 8)) & 1u;
      }
    }
    out[static_cast<std::size_t>(i)] = ALPHABET[group];
  }
  return out;
}

ipc::ActivityEntry build_entry(ParsedVoshHeaders facts, std::optional<std::string> tool_id,
                               std::uint16_t status_code, std::uint32_t tokens_in,
                               std::uint32_t tokens_out, std::optional<std::string> error_message) {
  ipc::ActivityEntry e;
  e.summary.id = new_ulid();
  e.summary.tool_id = std::move(tool_id);
  e.summary.model_used = std::move(facts.model_used);
  e.summary.tier_used = std::move(facts.tier_used);
  e.summary.cost_usd = facts.cost_usd;
  e.summary.latency_ms = facts.latency_ms;
  e.summary.ts = vosh_core::now_utc();
  e.tokens_in = tokens_in;
  e.tokens_out = tokens_out;
  e.status_code = status_code;
  e.error_message = std::move(error_message);
  return e;
}

std::vector<ipc::TierSlice> tier_slices(const std::vector<ipc::ActivityEntry>& entries) {
  // Groups in order of first appearance, so equal spends come out stably.
  std::vector<ipc::TierSlice> slices;
  // Keys view the tier names inside entries, which must stay unchanged while the map is in use;
  // the slices hold their own copies.
  std::unordered_map<std::string_view, std::size_t> group;
  for (const auto& e : entries) {
    const auto [it, fresh] = group.try_emplace(e.summary.tier_used, slices.size());
    if (fresh) slices.push_back(ipc::TierSlice{e.summary.tier_used, 0, 0.0, 0.0});
    // Taken after the push_back, which may reallocate the vector and invalidate earlier
    // references.
    auto& slice = slices[it->second];
    slice.count += 1;
    slice.spend_usd += e.summary.cost_usd;
  }
  double total = 0;
  for (const auto& s : slices) total += s.spend_usd;
  // Spends of 3 and 1 give fractions 0.75 and 0.25. A zero, negative or NaN total fails the test,
  // and then each fraction is 0.
  for (auto& s : slices) s.fraction = total > 0 ? s.spend_usd / total : 0.0;
  // A NaN spend sorts last rather than breaking the ordering the sort needs.
  std::stable_sort(slices.begin(), slices.end(), [](const auto& a, const auto& b) {
    const bool a_nan = std::isnan(a.spend_usd);
    const bool b_nan = std::isnan(b.spend_usd);
    if (a_nan || b_nan) return !a_nan && b_nan;
    return a.spend_usd > b.spend_usd;
  });
  return slices;
}

ipc::ActivityDetail build_detail(ipc::ActivityEntry entry, const ParsedVoshHeaders& facts) {
  ipc::ActivityDetail d;
  std::string rationale;
  if (facts.classifier_category) {
    rationale = fmt::format("Classified as {} (confidence {:.2f}); routed via {} bandit.",
                            *facts.classifier_category, facts.classifier_confidence.value_or(0.0),
                            entry.summary.tier_used);
  } else {
    rationale = fmt::format("Routed via {} bandit.", entry.summary.tier_used);
  }
  // Prices the output tokens alone at the flagship rate: 2000 tokens come to 0.09, and a cost of
  // 0.03 leaves a saving of 0.06. A request dearer than the baseline shows 0, not a negative
  // saving.
  double saving = static_cast<double>(entry.tokens_out) / 1000.0 * FLAGSHIP_USD_PER_1K_OUTPUT -
                  entry.summary.cost_usd;
  if (std::isnan(saving) || saving < 0) saving = 0;

  // The rationale and the saving read from entry, so both are worked out before it is moved away.
  d.entry = std::move(entry);
  d.classifier_category = facts.classifier_category;
  d.classifier_confidence = facts.classifier_confidence;
  d.engines_applied = facts.engines_applied;
  d.candidates_considered = facts.candidates_considered;
  d.rationale = std::move(rationale);
  d.cost_vs_flagship_usd = saving;
  d.baseline_flagship_model = std::string(BASELINE_FLAGSHIP_MODEL);
  return d;
}

}  // namespace vosh_daemon
