/*
 * Checks MeasureProbeRecall against an independent double-precision brute-force curve for every
 * metric. It also checks that a sampled reference and a zero time box keep the counts bounded, and
 * that inputs with nothing to measure give an empty curve. Last, it traces ProbesForRecall through
 * boundary recalls on a fixed curve.
 */
#include "compute/probe_recall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "compute/testing/compute_test_util.h"

namespace zorvex::internal {
namespace {

using testing::Codebook;
using testing::kAllMetrics;
using testing::OracleDistance;
using testing::RandomVectors;
using testing::View;

// Recall by probe count with every vector as a query, in double precision and
// plain loops: a query's top-k leaves itself out, each neighbour sits in the
// list of its nearest centroid, and p probes read the query's p nearest lists.
std::vector<double> OracleCurve(const std::vector<float>& data, const std::vector<float>& centroids,
                                uint64_t d, uint64_t k, DistanceMetric metric) {
  const uint64_t n = data.size() / d, nc = centroids.size() / d;
  // Pairs every centroid with its distance to v, nearest first, so front() is v's own list.
  auto nearest_centroids = [&](const float* v) {
    std::vector<std::pair<double, uint64_t>> ranked;
    for (uint64_t c = 0; c < nc; ++c) {
      ranked.push_back({OracleDistance(metric, v, &centroids[c * d], d), c});
    }
    std::sort(ranked.begin(), ranked.end());
    return ranked;
  };
  // found_at[r + 1] counts neighbours whose list is the query's (r + 1)-th nearest, the same
  // layout the measured code uses.
  std::vector<double> found_at(nc + 1, 0);
  for (uint64_t q = 0; q < n; ++q) {
    std::vector<std::pair<double, uint64_t>> others;
    for (uint64_t i = 0; i < n; ++i) {
      if (i != q) others.push_back({OracleDistance(metric, &data[q * d], &data[i * d], d), i});
    }
    // Ties go to the lower index here, so a near-tie in float may pick a different neighbour than
    // the measured code.
    std::partial_sort(others.begin(), others.begin() + k, others.end());
    const auto order = nearest_centroids(&data[q * d]);
    for (uint64_t j = 0; j < k; ++j) {
      const uint64_t list = nearest_centroids(&data[others[j].second * d]).front().second;
      // Each list occurs once in `order`, so each neighbour adds exactly one count.
      for (uint64_t r = 0; r < nc; ++r) {
        if (order[r].second == list) found_at[r + 1] += 1;
      }
    }
  }
  std::vector<double> curve;
  double found = 0;
  // Unlike the measured curve, this one is never cut short at 1.0 and always has nc entries.
  for (uint64_t p = 1; p <= nc; ++p) {
    found += found_at[p];
    curve.push_back(found / static_cast<double>(n * k));
  }
  return curve;
}

TEST(ProbeRecall, MatchesBruteForceForEveryMetric) {
  const uint64_t d = 8, n = 500, k = 10;
  const std::vector<float> data = RandomVectors(n, d, 7);
  const std::vector<float> centroids = RandomVectors(12, d, 8);
  ProbeRecallParams params;
  params.max_queries = n;  // every vector a query: the oracle's exact mean
  // Effectively no time box, so all n queries are measured.
  params.max_seconds = 1e9;
  for (const DistanceMetric metric : kAllMetrics) {
    SCOPED_TRACE(static_cast<int>(metric));
    const ProbeRecall measured =
        MeasureProbeRecall(View(data, d), {Codebook(centroids, d)}, metric, params);
    const std::vector<double> want = OracleCurve(data, centroids, d, k, metric);
    EXPECT_EQ(measured.queries, n);
    EXPECT_EQ(measured.reference, n);
    ASSERT_FALSE(measured.recall.empty());
    // The measured curve stops at its first full recall, so it can only be shorter.
    ASSERT_LE(measured.recall.size(), want.size());
    // A near-tie read differently in float moves one neighbour: 1 / (n * k).
    for (size_t p = 0; p < measured.recall.size(); ++p) {
      // 3 / (n * k) = 0.0006 allows up to three such moved neighbours.
      EXPECT_NEAR(measured.recall[p], want[p], 3.0 / (n * k)) << "probes " << p + 1;
    }
    // Found equals measured * k at the last point, so the division is exactly 1.
    EXPECT_EQ(measured.recall.back(), 1.0f);
    EXPECT_NEAR(want[measured.recall.size() - 1], 1.0, 3.0 / (n * k));
    EXPECT_LT(measured.recall.front(), 0.9f);  // random centroids: one list is not enough
  }
}

TEST(ProbeRecall, SampledReferenceAndTimeBoxStayBounded) {
  const uint64_t d = 4, n = 2000;
  const std::vector<float> data = RandomVectors(n, d, 3);
  const std::vector<CentroidMatrix> coarse = {Codebook(RandomVectors(16, d, 4), d)};
  ProbeRecallParams params;
  // 300 of 2000 vectors, which forces the sampled path that gathers each block.
  params.max_reference = 300;
  params.max_seconds = 0;  // one round of queries, whatever the clock says
  const ProbeRecall measured =
      MeasureProbeRecall(View(data, d), coarse, DistanceMetric::Euclidean, params);
  EXPECT_EQ(measured.reference, 300u);
  // Exactly one round of 32 queries, since the clock is checked only after the first round.
  EXPECT_EQ(measured.queries, 32u);
  ASSERT_FALSE(measured.recall.empty());
  EXPECT_TRUE(std::is_sorted(measured.recall.begin(), measured.recall.end()));
  EXPECT_EQ(measured.recall.back(), 1.0f);
}

TEST(ProbeRecall, NothingToMeasureGivesAnEmptyCurve) {
  const uint64_t d = 2;
  const std::vector<float> one = {1.0f, 2.0f};
  const std::vector<float> many = RandomVectors(50, d, 1);
  const CentroidMatrix centroids = Codebook(RandomVectors(3, d, 2), d);
  // A single vector has no neighbour other than itself.
  EXPECT_TRUE(MeasureProbeRecall(View(one, d), {centroids}, DistanceMetric::Euclidean, {})
                  .recall.empty());
  // An empty quantizer means there are no centroids at all.
  EXPECT_TRUE(
      MeasureProbeRecall(View(many, d), {}, DistanceMetric::Euclidean, {}).recall.empty());
}

TEST(ProbeRecall, ProbesForRecallPicksTheSmallestCountReachingIt) {
  const std::vector<float> curve = {0.5f, 0.9f, 0.95f, 1.0f};
  const struct {
    double recall;
    std::optional<uint64_t> probes;
  } cases[] = {{0.1, 1}, {0.5, 1}, {0.51, 2}, {0.9, 2}, {0.9000001, 2}, {0.91, 3},
               {0.95, 3}, {0.96, 4}, {1.0, 4}, {1.5, std::nullopt}};
  // 0.51 exceeds 0.5 + 1e-6, so it needs 2 probes; 0.9000001 is still within the slack of the
  // stored 0.9f, so also 2; 1.5 is never reached.
  for (const auto& c : cases) {
    EXPECT_EQ(ProbesForRecall(curve, c.recall), c.probes) << c.recall;
  }
  // An empty curve never reaches any recall.
  EXPECT_EQ(ProbesForRecall({}, 0.5), std::nullopt);
}

}  // namespace
}  // namespace zorvex::internal
