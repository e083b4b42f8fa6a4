#include "compute/direct_distance.h"

#include <gtest/gtest.h>

#include <cmath>

#include "compute/testing/compute_test_util.h"

namespace zorvex::internal {
namespace {

using testing::OracleDistance;
using testing::RandomVectors;

// Lengths around the vector widths (tails of 0–15 elements) and a zero
// candidate, for every kernel this CPU can run.
TEST(DirectDistance, EveryKernelMatchesOracle) {
  for (const DirectKernels& kernels : AvailableDirectKernels()) {
    for (uint64_t d : {0u, 1u, 7u, 8u, 15u, 16u, 37u, 128u}) {
      SCOPED_TRACE(::testing::Message() << kernels.name << " d " << d);
      const uint64_t count = 6;
      const std::vector<float> q = RandomVectors(1, d, 40);
      std::vector<float> x = RandomVectors(count, d, 41);
      std::fill_n(x.begin() + 2 * d, d, 0.0f);
      std::vector<float> sq(count), cos(count);
      kernels.squared_l2(q.data(), x.data(), count, d, sq.data());
      kernels.cosine(q.data(), x.data(), count, d, cos.data());
      for (uint64_t i = 0; i < count; ++i) {
        const double want_sq =
            OracleDistance(DistanceMetric::SquaredEuclidean, q.data(), x.data() + i * d, d);
        const double want_cos =
            OracleDistance(DistanceMetric::Cosine, q.data(), x.data() + i * d, d);
        EXPECT_NEAR(sq[i], want_sq, 1e-5 * (1 + want_sq)) << i;
        EXPECT_NEAR(cos[i], want_cos, 1e-5) << i;
      }
      EXPECT_EQ(cos[2], 1.0f);  // zero candidate (and every candidate when d = 0)
    }
  }
}

}  // namespace
}  // namespace zorvex::internal
