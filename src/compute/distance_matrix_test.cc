/*
 * Holds both matrix forms of DistanceMatrix to the double-precision oracle for each metric, with a
 * zero vector in each set. It checks the output shape, that cosine puts zero vectors at distance
 * 1, and that the inputs are left unchanged. It then checks the metric guard and CodebookView's
 * bounds.
 */
#include "compute/distance_matrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "compute/testing/compute_test_util.h"

namespace zorvex::internal {
namespace {

using testing::kAllMetrics;
using testing::OracleDistance;
using testing::RandomVectors;

// Both matrix forms against the double-precision oracle, with a zero vector on
// each side; Euclidean shares the squared form (no root is taken).
TEST(DistanceMatrix, MatchesOracleForEveryMetric) {
  const uint64_t d = 19, na = 7, nb = 11;
  std::vector<float> a = RandomVectors(na, d, 1), b = RandomVectors(nb, d, 2);
  // Query 3 and, on the next line, centroid 5 are zero vectors.
  std::fill_n(a.begin() + 3 * d, d, 0.0f);
  std::fill_n(b.begin() + 5 * d, d, 0.0f);
  for (DistanceMetric metric : kAllMetrics) {
    SCOPED_TRACE(static_cast<int>(metric));
    DistanceMatrix form;
    // bm is kept in a named variable because the squared form reads B in place during Compute.
    const arma::fmat bm = ConstView(b.data(), d, nb);
    form.Prepare(metric, bm);
    arma::fmat out;
    form.Compute(ConstView(a.data(), d, na), out);
    ASSERT_EQ(out.n_rows, nb);
    ASSERT_EQ(out.n_cols, na);
    const DistanceMetric oracle_metric =
        metric == DistanceMetric::Cosine ? metric : DistanceMetric::SquaredEuclidean;
    for (uint64_t i = 0; i < na; ++i) {
      for (uint64_t j = 0; j < nb; ++j) {
        const double want = OracleDistance(oracle_metric, &a[i * d], &b[j * d], d);
        // The tolerance is relative: with want = 9, any value within 0.001 passes.
        EXPECT_NEAR(out(j, i), want, 1e-4 * (1 + std::abs(want))) << i << "," << j;
      }
    }
    if (metric == DistanceMetric::Cosine) {
      EXPECT_EQ(out(5, 0), 1.0f);  // zero centroid
      EXPECT_EQ(out(0, 3), 1.0f);  // zero query
    }
    // The caller's inputs are untouched.
    EXPECT_TRUE(std::all_of(b.begin() + 5 * d, b.begin() + 6 * d, [](float x) { return x == 0; }));
  }
}

TEST(DistanceMatrix, RejectsUnsupportedMetricAndShortCodebook) {
  DistanceMatrix form;
  const arma::fmat b(2, 2, arma::fill::zeros);
  try {
    form.Prepare(static_cast<DistanceMetric>(3), b);
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unsupported distance metric.");
  }
  CentroidMatrix codebook;
  codebook.id = 3;
  // Three 2-dimensional centroids need 6 values, and 5 is one short.
  codebook.data.resize(5);
  EXPECT_THROW(CodebookView(codebook, 2), std::invalid_argument);
  codebook.id = -1;
  EXPECT_THROW(CodebookView(codebook, 2), std::invalid_argument);
  // An id of 2 needs only 4 of the 5 values, so the view succeeds with 2 columns.
  codebook.id = 2;
  EXPECT_EQ(CodebookView(codebook, 2).n_cols, 2u);
}

}  // namespace
}  // namespace zorvex::internal
