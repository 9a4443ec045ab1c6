/*
 * Checks the activity log's eviction, lookups and time windows, then the functions that build
 * entries, ids, tier totals and detail views. Most cases make entries through entry_with(), push
 * them into a fresh log and compare ids, since push() takes the entry and the id is what remains
 * to recognise it by. Tests that need a particular time or a repeated id overwrite that field
 * before pushing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "activity_log.hpp"

namespace vosh_daemon {
namespace {

namespace ipc = vosh_core::ipc;
using namespace std::chrono_literals;

// Sets only the fields these tests vary; the model and the rest keep the header defaults. Status
// is 200 and there is no tool id.
ipc::ActivityEntry entry_with(std::string tier, double cost, std::uint32_t tokens_out = 0) {
  ParsedVoshHeaders facts;
  facts.tier_used = std::move(tier);
  facts.cost_usd = cost;
  return build_entry(std::move(facts), std::nullopt, 200, 0, tokens_out, std::nullopt);
}

// One push more than the capacity of 1000, so exactly ids[0] must go.
TEST(ActivityLog, EvictsTheOldestAtCapacityAndKeepsTheIndex) {
  ActivityLog log;
  std::vector<std::string> ids;
  for (int i = 0; i < 1001; ++i) {
    auto e = entry_with("vosh-fast", 0);
    // Copy the id before push() moves the entry away.
    ids.push_back(e.summary.id);
    log.push(std::move(e));
  }
  EXPECT_EQ(log.size(), 1000u);
  EXPECT_FALSE(log.get(ids.front()));
  // The oldest survivor, a middle one and the newest: lookups by id must still land on the right
  // entry after an eviction has shifted the contents.
  for (const std::size_t i : {std::size_t{1}, std::size_t{500}, std::size_t{1000}}) {
    const auto got = log.get(ids[i]);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->summary.id, ids[i]);
  }
  const auto all = log.tail(5000);
  // Asserted rather than expected, because the indexing below would run out of bounds on a shorter
  // result. tail() returns the oldest first, and asking for more than is held gives everything.
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front().summary.id, ids[1]);
  EXPECT_EQ(all[999].summary.id, ids[1000]);
  EXPECT_EQ(log.most_recent()->summary.id, ids[1000]);

  const auto last3 = log.tail(3);
  ASSERT_EQ(last3.size(), 3u);
  // The last three of ids 0 to 1000 are 998, 999 and 1000, still oldest first.
  EXPECT_EQ(last3[0].summary.id, ids[998]);
  EXPECT_TRUE(log.tail(0).empty());
}

// Evicting an entry must not remove the id's lookup when a newer entry has taken it over. The
// token counts 1 and 2 tell the two entries apart.
TEST(ActivityLog, RepeatedIdNamesTheNewestEntryUntilItIsEvicted) {
  ActivityLog log;
  auto first = entry_with("vosh-fast", 0, 1);
  const std::string id = first.summary.id;
  auto second = entry_with("vosh-fast", 0, 2);
  second.summary.id = id;
  log.push(std::move(first));
  log.push(std::move(second));
  EXPECT_EQ(log.get(id)->tokens_out, 2u);
  // The first entry goes, the second stays findable; then the second goes.
  for (int i = 0; i < 999; ++i) log.push(entry_with("vosh-fast", 0));
  // 2 + 999 pushes make 1001, so only the first entry has been evicted. The next push makes 1002
  // and takes the second.
  ASSERT_TRUE(log.get(id));
  EXPECT_EQ(log.get(id)->tokens_out, 2u);
  log.push(entry_with("vosh-fast", 0));
  EXPECT_FALSE(log.get(id));
}

TEST(ActivityLog, EmptyLogAndToolLookup) {
  ActivityLog log;
  EXPECT_FALSE(log.most_recent());
  EXPECT_FALSE(log.get("01ARZ3NDEKTSV4RRFFQ69G5FAV"));
  EXPECT_TRUE(log.tail(10).empty());

  auto a = build_entry({}, "codex", 200, 1, 2, std::nullopt);
  auto b = build_entry({}, "codex", 500, 1, 2, std::nullopt);
  auto c = build_entry({}, std::nullopt, 200, 1, 2, std::nullopt);
  const auto b_id = b.summary.id;
  log.push(std::move(a));
  log.push(std::move(b));
  log.push(std::move(c));
  // The newest entry for the tool is wanted, whatever its status. The entry pushed after it has no
  // tool and must be passed over.
  EXPECT_EQ(log.last_for_tool("codex")->summary.id, b_id);
  EXPECT_FALSE(log.last_for_tool("zed"));
  // An entry without a tool id must not match an empty name.
  EXPECT_FALSE(log.last_for_tool(""));
}

TEST(ActivityLog, DayAndMonthCutoffs) {
  using vosh_core::UtcTime;
  // The odd 7ns shows that the cutoffs drop everything below a day, not just the hours.
  const UtcTime midday = std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + 12h + 7ns;
  EXPECT_EQ(utc_day_start(midday), std::chrono::sys_days{std::chrono::year{2025} / 3 / 14});
  EXPECT_EQ(utc_month_start(midday), std::chrono::sys_days{std::chrono::year{2025} / 3 / 1});
  const UtcTime first = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 5min;
  EXPECT_EQ(utc_day_start(first), utc_month_start(first));

  // Stamps straddling today's midnight, against the real clock.
  const UtcTime today = utc_day_start(vosh_core::now_utc());
  ActivityLog log;
  auto at_midnight = entry_with("t", 0);
  at_midnight.summary.ts = today;
  auto just_before = entry_with("t", 0);
  // One nanosecond either side of the boundary: midnight itself belongs to today, the instant
  // before it does not.
  just_before.summary.ts = today - 1ns;
  auto last_month = entry_with("t", 0);
  last_month.summary.ts = utc_month_start(today) - 1ns;
  const auto midnight_id = at_midnight.summary.id;
  log.push(std::move(just_before));
  // Pushed out of time order, so the windows must be chosen by each entry's stamp and not by its
  // position in the log.
  log.push(std::move(at_midnight));
  log.push(std::move(last_month));

  const auto todays = log.today_entries();
  ASSERT_EQ(todays.size(), 1u);
  EXPECT_EQ(todays[0].summary.id, midnight_id);
  // Yesterday may or may not be in this month; last month never is.
  const auto month = log.month_entries();
  // The midnight entry is always in this month. On the first of a month the one before it falls in
  // the previous month, so the count can be 1 or 2.
  EXPECT_GE(month.size(), 1u);
  for (const auto& e : month) EXPECT_GE(e.summary.ts, utc_month_start(today));
}

TEST(ActivityLog, BuildEntryTakesTheRoutingFacts) {
  ParsedVoshHeaders facts;
  facts.model_used = "gpt-4o";
  facts.tier_used = "vosh-reasoning";
  facts.cost_usd = 0.25;
  facts.latency_ms = 42;
  facts.classifier_category = "code";
  const auto before = vosh_core::now_utc();
  const auto e = build_entry(facts, std::nullopt, 201, 10, 20, std::nullopt);
  EXPECT_EQ(e.summary.id.size(), 26u);
  // The id alphabet is the digits and capitals without I, L, O and U.
  EXPECT_EQ(e.summary.id.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos);
  EXPECT_LE(e.summary.id[0], '7');  // 128 bits in 130: the first character is at most 7
  EXPECT_FALSE(e.summary.tool_id);
  EXPECT_EQ(e.summary.model_used, "gpt-4o");
  EXPECT_EQ(e.summary.tier_used, "vosh-reasoning");
  EXPECT_EQ(e.summary.cost_usd, 0.25);
  EXPECT_EQ(e.summary.latency_ms, 42u);
  EXPECT_GE(e.summary.ts, before);
  EXPECT_EQ(e.tokens_in, 10u);
  EXPECT_EQ(e.tokens_out, 20u);
  EXPECT_EQ(e.status_code, 201);
  EXPECT_FALSE(e.error_message);
}

TEST(ActivityLog, UlidsAreUniqueAndSortByTime) {
  std::set<std::string> seen;
  std::string previous_stamp;
  for (int i = 0; i < 2000; ++i) {
    const auto id = new_ulid();
    EXPECT_TRUE(seen.insert(id).second);
    const auto stamp = id.substr(0, 10);  // 48-bit millisecond time
    // Ten characters of five bits hold the time. Equal stamps are allowed because many ids can be
    // made within one millisecond; uniqueness is checked on the whole id.
    EXPECT_GE(stamp, previous_stamp);
    previous_stamp = stamp;
  }
}

// The fast tier sums to 0.01 + 0.03 = 0.04 of 0.06 in total, about 0.67, and so comes before the
// other at 0.02, about 0.33.
TEST(TierSlices, GroupsSumsAndOrdersBySpend) {
  const auto slices =
      tier_slices({entry_with("vosh-fast", 0.01), entry_with("vosh-reasoning", 0.02),
                   entry_with("vosh-fast", 0.03)});
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_EQ(slices[0].tier, "vosh-fast");
  EXPECT_EQ(slices[0].count, 2u);
  EXPECT_DOUBLE_EQ(slices[0].spend_usd, 0.04);
  EXPECT_DOUBLE_EQ(slices[0].fraction, 0.04 / 0.06);
  EXPECT_EQ(slices[1].tier, "vosh-reasoning");
  EXPECT_EQ(slices[1].count, 1u);
  EXPECT_DOUBLE_EQ(slices[1].fraction, 0.02 / 0.06);

  // With no spend at all, a plain division would be 0/0 and give NaN; the fraction must be 0
  // instead.
  for (const auto& s : tier_slices({entry_with("a", 0), entry_with("b", 0)})) {
    EXPECT_EQ(s.fraction, 0.0);
  }
  EXPECT_TRUE(tier_slices({}).empty());

  // A NaN spend neither breaks the sort nor displaces a real one.
  const auto with_nan = tier_slices({entry_with("nan", std::nan("")), entry_with("real", 1.0)});
  ASSERT_EQ(with_nan.size(), 2u);
  // The NaN entry is given first, so leaving the input order unchanged would fail here.
  EXPECT_EQ(with_nan[0].tier, "real");
}

TEST(BuildDetail, RationaleAndSaving) {
  struct Case {
    const char* what;
    std::optional<std::string> category;
    std::optional<double> confidence;
    std::uint32_t tokens_out;
    double cost;
    const char* rationale;
    double saving;
  };
  // The savings follow from 0.045 per 1000 output tokens less the actual cost: 1000 tokens at 0.01
  // save 0.035, and 2000 at no cost save 0.09. With 0 tokens and a cost of 0.5 the difference is
  // negative and is raised to 0; a NaN cost also gives 0. Confidence is shown to two places, so
  // 0.876 reads 0.88.
  const Case cases[] = {
      {"classified", "code", 0.876, 1000, 0.01,
       "Classified as code (confidence 0.88); routed via vosh-fast bandit.", 0.035},
      {"no confidence", "chat", std::nullopt, 0, 0.5,
       "Classified as chat (confidence 0.00); routed via vosh-fast bandit.", 0.0},
      {"no category", std::nullopt, 0.9, 2000, 0.0, "Routed via vosh-fast bandit.", 0.09},
      {"NaN cost", std::nullopt, std::nullopt, 10, std::nan(""), "Routed via vosh-fast bandit.",
       0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ParsedVoshHeaders facts;
    facts.classifier_category = c.category;
    facts.classifier_confidence = c.confidence;
    facts.engines_applied = {"cache"};
    facts.candidates_considered = {"a", "b"};
    auto entry = entry_with("vosh-fast", c.cost, c.tokens_out);
    const auto id = entry.summary.id;
    const auto d = build_detail(std::move(entry), facts);
    EXPECT_EQ(d.entry.summary.id, id);
    EXPECT_EQ(d.rationale, c.rationale);
    // The saving is a floating-point difference, so it is compared within a tolerance. The check
    // below holds the lower bound of zero exactly.
    EXPECT_NEAR(d.cost_vs_flagship_usd, c.saving, 1e-12);
    EXPECT_GE(d.cost_vs_flagship_usd, 0.0);
    EXPECT_EQ(d.classifier_category, c.category);
    EXPECT_EQ(d.classifier_confidence, c.confidence);
    EXPECT_EQ(d.engines_applied, facts.engines_applied);
    EXPECT_EQ(d.candidates_considered, facts.candidates_considered);
    EXPECT_EQ(d.baseline_flagship_model, "claude-opus-4-6");
  }
}

}  // namespace
}  // namespace vosh_daemon
