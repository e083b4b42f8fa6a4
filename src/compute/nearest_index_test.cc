#include "compute/nearest_index.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

namespace zorvex::internal {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

TEST(NearestIndex, PrefersLowestIndexAndNumbersOverNaN) {
  struct Case {
    std::vector<float> d;
    uint32_t want;
  } cases[] = {
      {{3, 1, 2, 1}, 1},
      {{kNaN, 5, kNaN, 4}, 3},
      {{kNaN, kInf}, 1},
      {{kNaN, kNaN}, 0},
      {{-0.5f, 0}, 0},
      {{0.0f, -0.0f}, 0},
      // Wider than one vector register: the minimum in a later lane, ties
      // across lanes, the tail, and rows with nothing below +infinity.
      {{9, 9, 9, 9, 9, 9, 9, 9, 9, 2, 9, 9, 9, 9, 9, 9, 2}, 9},
      {{5, 5, 5, 5, 5, 5, 5, 1, 1, 5, 5, 5, 5, 5, 5, 5}, 7},
      {{4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 3}, 16},
      {{kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kInf, kInf}, 9},
      {{kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}, 0},
      {{kInf, kInf, kInf, kInf, kInf, kInf, kInf, kInf, -kInf}, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NearestIndexScalar(c.d.data(), c.d.size()), c.want);
    EXPECT_EQ(NearestIndex(c.d.data(), c.d.size()), c.want);
  }
}

// Rows drawn from a few values, NaN and infinities among them, so that ties
// and non-finite entries fall in every lane and in the tail.
TEST(NearestIndex, AgreesWithTheScalarScanOnRandomRows) {
  std::mt19937 rng(17);
  const float palette[] = {kNaN, kInf, -kInf, -0.0f, 0.0f, 1.0f, -1.0f, 2.5f};
  std::uniform_int_distribution<int> pick(0, 7);
  std::uniform_int_distribution<int> length(1, 300);
  for (int trial = 0; trial < 20000; ++trial) {
    std::vector<float> row(static_cast<size_t>(length(rng)));
    for (float& v : row) v = palette[pick(rng)];
    ASSERT_EQ(NearestIndex(row.data(), row.size()), NearestIndexScalar(row.data(), row.size()))
        << "trial " << trial;
  }
}

}  // namespace
}  // namespace zorvex::internal
