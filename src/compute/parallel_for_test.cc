#include "compute/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace zorvex::internal
