/*
 * Computes percentiles by nearest rank over the raw samples, and folds load results together by
 * merging sample sets, summing totals and keeping the first error text.
 */
#include <algorithm>
#include <cmath>

#include "bench.hpp"

namespace vosh_bench {

double Samples::percentile(double q) const {
  if (values_.empty()) return 0;
  // nth_element reorders its input, so it works on a copy.
  std::vector<double> v = values_;
  // Ranks count from 1: ten values with q = 0.95 give rank 10, so index 9.
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  std::size_t idx = rank == 0 ? 0 : std::min(rank - 1, v.size() - 1);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(idx), v.end());
  return v[idx];
}

void LoadResult::merge(const LoadResult& other) {
  latency.merge(other.latency);
  ttfb.merge(other.ttfb);
  event_delay.merge(other.event_delay);
  gap_extra.merge(other.gap_extra);
  events += other.events;
  coalesced += other.coalesced;
  body_bytes += other.body_bytes;
  ok += other.ok;
  errors += other.errors;
  if (first_error.empty()) first_error = other.first_error;
  seconds += other.seconds;
}

}  // namespace vosh_bench
