/*
 * Checks AssignCodes for every metric against a brute-force search over double-precision oracle
 * distances, across block boundaries and with one or two codebooks. It also pins down the
 * lowest-index tie rule and the behaviour on zero, NaN and infinite inputs. Empty codebooks and
 * empty batches are covered too. Finally it checks the exact messages of both failures, including
 * the ERROR log line for an unsupported metric.
 */
#include "compute/code_assignment.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "base/logger.h"
#include "compute/testing/compute_test_util.h"

namespace zorvex::internal {
namespace {

using testing::Codebook;
using testing::kAllMetrics;
using testing::OracleDistance;
using testing::RandomVectors;
using testing::View;

// 2,500 vectors cross two block boundaries; two codebooks check the slicing.
TEST(AssignCodes, AgreesWithBruteForce) {
  const uint64_t n = 2500, d = 10;
  const std::vector<float> vectors = RandomVectors(n, d, 21);
  // With m = 1 there is one 10-dimensional slice; with m = 2 there are two 5-dimensional slices,
  // and slice s of vector i starts at i*10 + s*5.
  for (uint64_t m : {1u, 2u}) {
    const uint64_t sd = d / m;
    std::vector<CentroidMatrix> codebooks;
    for (uint64_t s = 0; s < m; ++s) {
      // Codebook s gets 17 + s random centroids from its own seed, so the two codebooks differ in
      // size and content.
      codebooks.push_back(Codebook(RandomVectors(17 + s, sd, 30 + s), sd));
    }
    for (DistanceMetric metric : kAllMetrics) {
      SCOPED_TRACE(::testing::Message() << "m " << m << " metric " << static_cast<int>(metric));
      const CodeAssignment a = AssignCodes(View(vectors, d), codebooks, metric);
      ASSERT_EQ(a.n_vectors, n);
      ASSERT_EQ(a.n_codebooks, m);
      ASSERT_EQ(a.codes.size(), n * m);
      int mismatches = 0;
      for (uint64_t i = 0; i < n; ++i) {
        for (uint64_t s = 0; s < m; ++s) {
          const float* slice = &vectors[i * d + s * sd];
          const CentroidMatrix& c = codebooks[s];
          const uint32_t got = a.codes[i * m + s];
          // Codes index only the first id centroids, so a code at or above id is out of range.
          ASSERT_LT(got, static_cast<uint32_t>(c.id));
          double best = OracleDistance(metric, slice, c.Row(0), sd);
          for (int32_t j = 1; j < c.id; ++j) {
            best = std::min(best, OracleDistance(metric, slice, c.Row(j), sd));
          }
          // The chosen centroid is the nearest up to float rounding of near ties.
          const double chosen = OracleDistance(metric, slice, c.Row(got), sd);
          // The tolerance is relative: with best = 2.0, a chosen distance up to 2.0003 still
          // counts as a match.
          if (chosen > best + 1e-4 * (1 + best)) ++mismatches;
        }
      }
      EXPECT_EQ(mismatches, 0);
    }
  }
}

// 128 dimensions, one codebook of 16: the vector halfway between centroids 3
// and 7 goes to 3; a vector on centroid 12 goes to 12.
TEST(AssignCodes, TiesGoToTheLowestIndex) {
  const uint64_t d = 128;
  std::vector<float> centroids(16 * d, 0.0f);
  // Centroid c has 10 at coordinate c and zeros elsewhere.
  for (uint64_t c = 0; c < 16; ++c) centroids[c * d + c] = 10.0f;
  std::vector<float> vectors(2 * d, 0.0f);
  // Vector 0 has 5 at coordinates 3 and 7. Its squared distance is 25 + 25 = 50 to both centroid 3
  // and centroid 7, and its cosine distances to them are equal too, so only the tie rule picks 3.
  vectors[3] = 5.0f;
  vectors[7] = 5.0f;
  // Vector 1 equals centroid 12 and lies at distance 0 from it.
  vectors[d + 12] = 10.0f;
  for (DistanceMetric metric : kAllMetrics) {
    const CodeAssignment a = AssignCodes(View(vectors, d), {Codebook(centroids, d)}, metric);
    EXPECT_EQ(a.codes, (std::vector<uint32_t>{3, 12})) << static_cast<int>(metric);
  }
}

TEST(AssignCodes, DegenerateInputsDoNotCrash) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Two 2-dimensional centroids, the unit vectors (1, 0) and (0, 1).
  const std::vector<float> centroids = {1, 0, 0, 1};
  // Zero vector, NaN, infinity.
  const std::vector<float> vectors = {0, 0, nan, 1, std::numeric_limits<float>::infinity(), 0};
  for (DistanceMetric metric : kAllMetrics) {
    // Only the NaN vector's code is pinned; the zero and infinite vectors need only produce a code
    // without crashing.
    const CodeAssignment a = AssignCodes(View(vectors, 2), {Codebook(centroids, 2)}, metric);
    ASSERT_EQ(a.codes.size(), 3u);
    EXPECT_EQ(a.codes[1], 0u);  // all distances NaN: the first centroid
  }
  // A codebook with no centroids, no codebooks with dimension 0, no vectors.
  CentroidMatrix empty;
  // A default CentroidMatrix has id 0, so its view has no columns and every code keeps its initial
  // 0.
  EXPECT_EQ(AssignCodes(View(vectors, 2), {empty}, DistanceMetric::Euclidean).codes,
            (std::vector<uint32_t>{0, 0, 0}));
  // No codebooks with dimension 0 passes the divisibility check, since 0 = 0 × 0, and four vectors
  // times zero codebooks gives an empty code array.
  EXPECT_TRUE(
      AssignCodes(EmbeddingMatrix{4, 0, nullptr}, {}, DistanceMetric::Cosine).codes.empty());
  // An id of 2 with no data passes CodebookView, because 2 × 0 = 0 values are required. The
  // zero-length slices make all distances equal, so each vector takes centroid 0.
  CentroidMatrix dimensionless;
  dimensionless.id = 2;
  for (DistanceMetric metric : kAllMetrics) {
    EXPECT_EQ(AssignCodes(EmbeddingMatrix{3, 0, nullptr}, {dimensionless}, metric).codes,
              (std::vector<uint32_t>{0, 0, 0}));
  }
  // With no vectors, the code array is empty even though a codebook is present.
  EXPECT_TRUE(AssignCodes(EmbeddingMatrix{0, 2, nullptr}, {Codebook(centroids, 2)},
                          DistanceMetric::Cosine).codes.empty());
}

TEST(AssignCodes, Failures) {
  const std::vector<float> v130(130, 1.0f);
  // Four 65-wide codebooks give 130 / 4 = 32 per slice, and 32 × 4 = 128 ≠ 130; the empty list
  // gives 0 × 0 ≠ 130.
  const std::vector<CentroidMatrix> four(4, Codebook(std::vector<float>(65, 0.0f), 65));
  for (const auto& codebooks : {four, std::vector<CentroidMatrix>{}}) {
    try {
      AssignCodes(View(v130, 130), codebooks, DistanceMetric::Euclidean);
      FAIL() << "no throw";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Vector dimension must be divisible by the number of subvectors.");
    }
  }
  // The unsupported metric is logged at ERROR as well as thrown.
  const std::string log_path = ::testing::TempDir() + "assign_codes.log";
  // Removing any old file first keeps a line from an earlier run from satisfying the search below.
  std::remove(log_path.c_str());
  Logger logger;
  logger.Configure("error", true, log_path);
  Logger::SetCurrentLogger(&logger);
  try {
    // The metric value 3 lies outside the supported 0–2.
    AssignCodes(View(v130, 130), {Codebook(std::vector<float>(130, 0.0f), 130)},
                static_cast<DistanceMetric>(3));
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unsupported distance metric.");
  }
  // The current logger is reset before the local `logger` goes out of scope, so nothing logs
  // through it afterwards.
  Logger::SetCurrentLogger(nullptr);
  std::ifstream log(log_path);
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("[ERROR] Unsupported distance metric."), std::string::npos)
      << text.str();
}

}  // namespace
}  // namespace zorvex::internal
