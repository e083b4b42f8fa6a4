#include "index/index_sizing.h"

#include <gtest/gtest.h>

#include <limits>

namespace zorvex {
namespace {

TEST(IndexSizing, ListCountIsThePowerOfTwoBelowOnePerThousandItems) {
  struct Case {
    uint64_t items;
    uint64_t lists;
  } cases[] = {{0, 0},     {999, 0},    {1000, 1},      {1999, 1},     {10000, 8},
               {15999, 8}, {16000, 16}, {1000000, 512}, {1023999, 512}, {1024000, 1024}};
  for (const Case& c : cases) {
    EXPECT_EQ(AutomaticListCount(c.items), c.lists) << c.items << " items";
  }
}

TEST(IndexSizing, ProbeCountAimsAtEightyCandidatesPerResult) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t top_k, n_lists, entries, probes;
  } cases[] = {
      {10, 8, 1000, 7},          // ceil(6400 / 1000)
      {100, 8, 1000, 64},        // the caller caps it to 8
      {100, 1, 1000, 8},         // an untrained index asks for 8 of its 1 list
      {10, 8, 6400, 1},          // exactly one list's worth
      {10, 8, 6401, 1},
      {10, 8, 0, 1},             // nothing stored
      {0, 8, 1000, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AutomaticProbeCount(c.top_k, c.n_lists, c.entries), c.probes)
        << c.top_k << " of " << c.entries << " in " << c.n_lists;
  }
  // Huge requests do not wrap around to a small count.
  EXPECT_GE(AutomaticProbeCount(kMax, 512, 1000000), 512u);
  EXPECT_GE(AutomaticProbeCount(uint64_t{1} << 40, uint64_t{1} << 32, 1000000), uint64_t{1} << 32);
}

}  // namespace
}  // namespace zorvex
