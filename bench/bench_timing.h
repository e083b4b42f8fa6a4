// Timing for the benchmarks: every figure is a ratio against a reference
// measured in the same run, and each side is the best of a few runs.
#ifndef ZORVEX_BENCH_BENCH_TIMING_H_
#define ZORVEX_BENCH_BENCH_TIMING_H_

#include <algorithm>
#include <chrono>

namespace zorvex_bench {

// Best of `repeats` runs, in seconds: the machine is shared, the minimum is the least disturbed.
template <typename Fn>
double BestSeconds(int repeats, Fn fn) {
  using Clock = std::chrono::steady_clock;
  double best = 1e30;
  for (int r = 0; r < repeats; ++r) {
    const auto start = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace zorvex_bench

#endif  // ZORVEX_BENCH_BENCH_TIMING_H_
