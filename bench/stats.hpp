/*
 * Gives a sorted copy's sample count, median (mean of the two middle values when even) and
 * nearest-rank 95th percentile; both stay NaN when empty.
 */
#pragma once
// The median and 95th percentile the benchmarks print.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace bench {

struct Stats {
  size_t n = 0;
  double median = NAN, p95 = NAN;
};

inline Stats stats_of(std::vector<double> v) {
  Stats s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  // Nearest rank: for 10 samples, ceil(9.5) is 10, so the index is 9, the largest; for one sample
  // it is 0.
  s.p95 = v[std::min(v.size() - 1, static_cast<size_t>(std::ceil(0.95 * static_cast<double>(v.size()))) - 1)];
  return s;
}

}  // namespace bench
