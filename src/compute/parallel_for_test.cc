#include "compute/parallel_for.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <vector>

namespace zorvex::internal {
namespace {

// Every item runs once whatever the schedule; a throwing item does not stop
// the others and its exception reaches the caller after the loop.
TEST(ParallelFor, RunsEveryItemAndRethrowsAfterTheLoop) {
  for (Schedule schedule : {Schedule::kStatic, Schedule::kDynamic}) {
    for (bool open_region : {true, false}) {
      std::vector<std::atomic<int>> runs(50);
      const auto body = [&](uint64_t i, NoState&) {
        runs[i]++;
        if (i == 7) throw std::runtime_error("item 7");
      };
      try {
        ParallelFor(runs.size(), schedule, body, open_region);
        ADD_FAILURE() << "no throw";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "item 7");
      }
      for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
    }
  }
}

// One item runs where it was asked: waking the thread team for it costs more
// than the item (a single query's ranking). Two items do open the team.
TEST(ParallelFor, ASingleItemRunsOnTheCallingThread) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(2);
  for (uint64_t n : {1, 2}) {
    std::vector<int> in_team(n, -1);
    ParallelFor(n, Schedule::kDynamic, [&](uint64_t i, NoState&) {
      in_team[i] = omp_in_parallel() && omp_get_num_threads() > 1;
    });
    for (int flag : in_team) EXPECT_EQ(flag, n > 1 ? 1 : 0) << n << " items";
  }
  omp_set_num_threads(saved);
}

// Scratch that cannot be allocated (here: the first one built) fails the
// operation with the allocation error; it must not end the process, which it
// would if the exception left the parallel region.
struct ScratchOutOfMemoryOnce {
  static std::atomic<int> built;
  ScratchOutOfMemoryOnce() {
    if (built++ == 0) throw std::bad_alloc();
  }
};
std::atomic<int> ScratchOutOfMemoryOnce::built{0};

TEST(ParallelFor, ScratchThatCannotBeAllocatedFailsTheLoopNotTheProcess) {
  for (Schedule schedule : {Schedule::kStatic, Schedule::kDynamic}) {
    ScratchOutOfMemoryOnce::built = 0;
    std::vector<std::atomic<int>> runs(50);
    EXPECT_THROW(ParallelFor<ScratchOutOfMemoryOnce>(
                     runs.size(), schedule,
                     [&](uint64_t i, ScratchOutOfMemoryOnce&) { runs[i]++; }),
                 std::bad_alloc);
    // Only the item whose scratch failed is lost; the next item builds it again.
    int ran = 0;
    for (const auto& r : runs) ran += r.load();
    EXPECT_EQ(ran, 49);
  }
}

}  // namespace
}  // namespace zorvex::internal
