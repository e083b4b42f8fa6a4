#include "compute/probe_selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "compute/testing/compute_test_util.h"

namespace zorvex::internal {
namespace {

using testing::Codebook;
using testing::kAllMetrics;
using testing::OracleDistance;
using testing::RandomVectors;
using testing::View;

// Brute-force check of one selection: `probed` is the sorted union of every
// query's n_probes nearest centroids; each row names distinct positions whose
// first n_probes centroids are the query's nearest, in order.
void ExpectMatchesBruteForce(const ProbeSelection& sel, const std::vector<float>& queries,
                             const std::vector<float>& centroids, uint64_t d, uint64_t n_probes,
                             uint64_t want_width, DistanceMetric metric) {
  const uint64_t nq = queries.size() / d, nc = centroids.size() / d;
  ASSERT_EQ(sel.n_queries, nq);
  ASSERT_EQ(sel.probe_matrix.rows, nq);
  ASSERT_EQ(sel.probe_matrix.width, want_width);
  ASSERT_EQ(sel.probe_matrix.values.size(), nq * want_width);
  EXPECT_TRUE(sel.auxiliary_matrix.values.empty());
  std::set<uint32_t> want_probed;
  for (uint64_t q = 0; q < nq; ++q) {
    std::vector<std::pair<double, uint32_t>> ranked;
    for (uint32_t c = 0; c < nc; ++c) {
      ranked.push_back({OracleDistance(metric, &queries[q * d], &centroids[c * d], d), c});
    }
    std::sort(ranked.begin(), ranked.end());
    std::set<int32_t> seen;
    for (uint64_t j = 0; j < want_width; ++j) {
      const int32_t p = sel.probe_matrix.values[q * want_width + j];
      ASSERT_GE(p, 0);
      ASSERT_LT(static_cast<uint64_t>(p), sel.probed.size());
      EXPECT_TRUE(seen.insert(p).second) << "query " << q << " repeats position " << p;
      if (j < n_probes) {
        EXPECT_EQ(sel.probed[p], ranked[j].second) << "query " << q << " rank " << j;
      }
    }
    for (uint64_t j = 0; j < n_probes; ++j) want_probed.insert(ranked[j].second);
  }
  EXPECT_EQ(sel.probed, std::vector<uint32_t>(want_probed.begin(), want_probed.end()));
}

TEST(SelectProbes, AgreesWithBruteForceOnRandomData) {
  const uint64_t d = 12, nq = 9, nc = 40, n_probes = 4;
  const std::vector<float> queries = RandomVectors(nq, d, 11);
  const std::vector<float> centroids = RandomVectors(nc, d, 12);
  for (DistanceMetric metric : kAllMetrics) {
    for (float greedy : {0.0f, 1.0f}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(metric) << " greedy " << greedy);
      const ProbeSelection sel =
          SelectProbes(View(queries, d), {Codebook(centroids, d)}, n_probes, metric, greedy);
      const uint64_t width =
          greedy != 0 ? std::min<uint64_t>(2 * n_probes, sel.probed.size()) : n_probes;
      ExpectMatchesBruteForce(sel, queries, centroids, d, n_probes, width, metric);
      // A query on its own takes the single-query path.
      for (uint64_t q = 0; q < nq; ++q) {
        const std::vector<float> one(queries.begin() + q * d, queries.begin() + (q + 1) * d);
        const ProbeSelection alone =
            SelectProbes(View(one, d), {Codebook(centroids, d)}, n_probes, metric, greedy);
        ExpectMatchesBruteForce(alone, one, centroids, d, n_probes, n_probes, metric);
      }
    }
  }
}

// Centroids on a line at 0, 1, …, 9 make every distance exact and distinct.
TEST(SelectProbes, SmallCasesOnALine) {
  std::vector<float> line;
  for (int c = 0; c < 10; ++c) line.push_back(static_cast<float>(c));
  const std::vector<CentroidMatrix> quantizer = {Codebook(line, 1)};
  const DistanceMetric sq = DistanceMetric::SquaredEuclidean;

  // One query near 6.2: nearest 6, 7, 5 → probed [5, 6, 7], row positions 1, 2, 0.
  const std::vector<float> one = {6.2f};
  ProbeSelection sel = SelectProbes(View(one, 1), quantizer, 3, sq, 0.0f);
  EXPECT_EQ(sel.probed, (std::vector<uint32_t>{5, 6, 7}));
  EXPECT_EQ(sel.probe_matrix.values, (std::vector<int32_t>{1, 2, 0}));

  // Overlapping queries: the union without repeats, each row still 2 wide.
  const std::vector<float> two = {2.1f, 2.9f};
  sel = SelectProbes(View(two, 1), quantizer, 2, sq, 0.0f);
  EXPECT_EQ(sel.probed, (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(sel.probe_matrix.values, (std::vector<int32_t>{0, 1, 1, 0}));

  // Greedy with one query: nothing else was probed, so the row is the plain one.
  sel = SelectProbes(View(one, 1), quantizer, 2, sq, 1.0f);
  EXPECT_EQ(sel.probe_matrix.width, 2u);
  EXPECT_EQ(sel.probe_matrix.values, (std::vector<int32_t>{0, 1}));

  // Greedy over a batch: query 0.1 may also scan the lists query 8.9 brought in.
  const std::vector<float> apart = {0.1f, 8.9f};
  sel = SelectProbes(View(apart, 1), quantizer, 1, sq, 1.0f);
  EXPECT_EQ(sel.probed, (std::vector<uint32_t>{0, 9}));
  EXPECT_EQ(sel.probe_matrix.width, 2u);
  EXPECT_EQ(sel.probe_matrix.values, (std::vector<int32_t>{0, 1, 1, 0}));

  // More probes than centroids: everything, nearest first, greedy ignored.
  for (float greedy : {0.0f, 1.0f}) {
    sel = SelectProbes(View(one, 1), quantizer, 25, sq, greedy);
    EXPECT_EQ(sel.probed.size(), 10u);
    EXPECT_EQ(sel.probe_matrix.values,
              (std::vector<int32_t>{6, 7, 5, 8, 4, 9, 3, 2, 1, 0}));
  }
}

TEST(SelectProbes, DegenerateInputsDoNotCrash) {
  const std::vector<float> centroids = RandomVectors(5, 3, 3);
  const std::vector<float> zero(3, 0.0f);
  const std::vector<float> nan_query = {NAN, 1, 2};
  for (DistanceMetric metric : kAllMetrics) {
    // A zero query is at cosine distance 1 from everything: any 2 are fine.
    ProbeSelection sel = SelectProbes(View(zero, 3), {Codebook(centroids, 3)}, 2, metric, 0.0f);
    EXPECT_EQ(sel.probed.size(), 2u);
    sel = SelectProbes(View(nan_query, 3), {Codebook(centroids, 3)}, 2, metric, 1.0f);
    EXPECT_EQ(sel.probe_matrix.values.size(), 2u);
    // Factors that widen nothing.
    for (float factor : {-3.0f, NAN}) {
      sel = SelectProbes(View(zero, 3), {Codebook(centroids, 3)}, 2, metric, factor);
      EXPECT_EQ(sel.probe_matrix.width, 2u);
    }
    // No centroids at all: nothing to probe.
    sel = SelectProbes(View(zero, 3), {}, 2, metric, 0.0f);
    EXPECT_TRUE(sel.probed.empty());
    EXPECT_EQ(sel.probe_matrix.rows, 1u);
    EXPECT_EQ(sel.probe_matrix.width, 0u);
  }
}

TEST(SelectProbes, Failures) {
  const std::vector<float> centroids = RandomVectors(4, 2, 4);
  const std::vector<float> query = {1, 2};
  const std::vector<float> none;
  try {
    SelectProbes(EmbeddingMatrix{0, 2, none.data()}, {Codebook(centroids, 2)}, 1,
                 DistanceMetric::Euclidean, 0.0f);
    FAIL() << "no throw";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "No query embeddings provided.");
  }
  try {
    SelectProbes(View(query, 2), {Codebook(centroids, 2)}, 1, static_cast<DistanceMetric>(-1),
                 0.0f);
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unsupported distance metric.");
  }
  CentroidMatrix short_codebook = Codebook(centroids, 2);
  short_codebook.id = 5;
  EXPECT_THROW(SelectProbes(View(query, 2), {short_codebook}, 1, DistanceMetric::Euclidean, 0.0f),
               std::invalid_argument);
}

}  // namespace
}  // namespace zorvex::internal
