// The summary line the closed-loop load drivers print, computed the same way
// for every path so their figures can be compared:
//
//   requests=N seconds=S rps=R p50_us=A p99_us=B p999_us=C max_us=D
//   wrk_p99_us=E errors=F
//
// p50/p99/p999/max are of the measured calls as they were. wrk_p99 is what
// wrk would print as the 99th percentile for the same calls: wrk "corrects"
// for coordinated omission by adding, for every call that took longer than
// twice the mean interval between one connection's calls, a made-up call for
// each interval it held that connection up. At concurrency 1 one 60 ms pause
// among 4,000 calls of 1 ms becomes some 60 entries between 1 and 60 ms and
// moves the 99th percentile from ~3 ms to tens of milliseconds, so a wrk
// figure must only be set beside another wrk-corrected figure.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace korvo::bench {

inline int64_t percentileOf(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
}

// wrk 4's stats_correct followed by its percentile rule, over a histogram of
// whole microseconds.
inline int64_t wrkCorrectedPercentile(const std::vector<int64_t>& sorted, double seconds, int concurrency,
                                      double p) {
  if (sorted.empty() || concurrency <= 0) return 0;
  const uint64_t perConnection = sorted.size() / static_cast<uint64_t>(concurrency);
  if (perConnection == 0) return sorted.back();
  const int64_t expected = static_cast<int64_t>(seconds * 1e6) / static_cast<int64_t>(perConnection);
  const int64_t max = sorted.back();
  std::vector<uint64_t> hist(static_cast<size_t>(max) + 1);
  for (int64_t v : sorted) ++hist[static_cast<size_t>(std::max<int64_t>(v, 0))];
  uint64_t count = sorted.size();
  if (expected > 0) {
    for (int64_t n = expected * 2; n <= max; ++n) {
      const uint64_t c = hist[static_cast<size_t>(n)];
      for (int64_t m = n - expected; c != 0 && m > expected; m -= expected) {
        hist[static_cast<size_t>(m)] += c;
        count += c;
      }
    }
  }
  const auto rank = static_cast<uint64_t>(std::llround(p * static_cast<double>(count) + 0.5));
  uint64_t total = 0;
  for (int64_t v = 0; v <= max; ++v) {
    total += hist[static_cast<size_t>(v)];
    if (total >= rank) return v;
  }
  return max;
}

// Sorts the latencies (microseconds) and prints the summary line.
inline void printSummary(std::vector<int64_t>& latencies, double seconds, int concurrency, int64_t errors) {
  std::sort(latencies.begin(), latencies.end());
  std::printf("requests=%zu seconds=%.2f rps=%.0f p50_us=%lld p99_us=%lld p999_us=%lld max_us=%lld wrk_p99_us=%lld "
              "errors=%lld\n",
              latencies.size(), seconds, static_cast<double>(latencies.size()) / seconds,
              static_cast<long long>(percentileOf(latencies, 0.50)),
              static_cast<long long>(percentileOf(latencies, 0.99)),
              static_cast<long long>(percentileOf(latencies, 0.999)),
              static_cast<long long>(latencies.empty() ? 0 : latencies.back()),
              static_cast<long long>(wrkCorrectedPercentile(latencies, seconds, concurrency, 0.99)),
              static_cast<long long>(errors));
  std::fflush(stdout);
}

}  // namespace korvo::bench
