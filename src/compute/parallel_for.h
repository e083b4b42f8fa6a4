// ParallelFor: the one way compute/ spreads a loop over the OpenMP threads.
// Exceptions must not escape a parallel region, so each item's exception is
// caught inside it and the first one is rethrown on the calling thread after
// the region; the remaining items still run. Each thread gets its own State
// (default-constructed, reused across that thread's items) for scratch space.
#ifndef ZORVEX_COMPUTE_PARALLEL_FOR_H_
#define ZORVEX_COMPUTE_PARALLEL_FOR_H_

#include <cstdint>
#include <exception>
#include <optional>

namespace zorvex::internal {

enum class Schedule {
  kStatic,   // contiguous shares fixed up front
  kDynamic,  // one item at a time to whichever thread is free
};

struct NoState {};

// Runs body(i, state) for every i in [0, n). A single item, or open_region
// false, runs on the calling thread alone: no thread team is woken for it
// (one query is ranked where it was asked), and idle threads do not spin
// against the BLAS library's own threads.
template <typename State = NoState, typename Body>
void ParallelFor(uint64_t n, Schedule schedule, Body&& body, bool open_region = true) {
  std::exception_ptr error;
  // The state is built by the thread's first item, inside its catch: a state
  // that cannot be built (no memory) fails items instead of the process.
  const auto run = [&](int64_t i, std::optional<State>& state) {
    try {
      if (!state.has_value()) state.emplace();
      body(static_cast<uint64_t>(i), *state);
    } catch (...) {
#pragma omp critical(zv_parallel_for_error)
      if (!error) error = std::current_exception();
    }
  };
  const int64_t count = static_cast<int64_t>(n);
#pragma omp parallel if (open_region && count > 1)
  {
    std::optional<State> state;
    if (schedule == Schedule::kStatic) {
#pragma omp for schedule(static)
      for (int64_t i = 0; i < count; ++i) run(i, state);
    } else {
#pragma omp for schedule(dynamic, 1)
      for (int64_t i = 0; i < count; ++i) run(i, state);
    }
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace zorvex::internal

#endif  // ZORVEX_COMPUTE_PARALLEL_FOR_H_
