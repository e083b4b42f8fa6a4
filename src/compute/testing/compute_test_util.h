// Test-only helpers for the compute suites: seeded random data and an
// independent double-precision distance oracle written as plain loops.
#ifndef ZORVEX_COMPUTE_TESTING_COMPUTE_TEST_UTIL_H_
#define ZORVEX_COMPUTE_TESTING_COMPUTE_TEST_UTIL_H_

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "base/distance_metric.h"
#include "compute/centroid_matrix.h"
#include "compute/embedding_matrix.h"

namespace zorvex::testing {

inline constexpr DistanceMetric kAllMetrics[] = {
    DistanceMetric::Cosine, DistanceMetric::Euclidean, DistanceMetric::SquaredEuclidean};

// n × d standard normal values, row after row.
inline std::vector<float> RandomVectors(uint64_t n, uint64_t d, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  std::vector<float> v(n * d);
  for (float& x : v) x = normal(gen);
  return v;
}

inline internal::EmbeddingMatrix View(const std::vector<float>& data, uint64_t d) {
  return internal::EmbeddingMatrix{d == 0 ? 0 : data.size() / d, d, data.data()};
}

inline CentroidMatrix Codebook(const std::vector<float>& data, uint64_t d) {
  CentroidMatrix m;
  m.n_rows = data.size() / d;
  m.n_cols = d;
  m.id = static_cast<int32_t>(m.n_rows);
  m.data = data;
  return m;
}

// The metric's distance in double precision: Euclidean is the root of the
// squared distance; Cosine is 1 when either vector is zero.
inline double OracleDistance(DistanceMetric metric, const float* a, const float* b, uint64_t d) {
  double ss = 0, dot = 0, aa = 0, bb = 0;
  for (uint64_t t = 0; t < d; ++t) {
    ss += (double(a[t]) - b[t]) * (double(a[t]) - b[t]);
    dot += double(a[t]) * b[t];
    aa += double(a[t]) * a[t];
    bb += double(b[t]) * b[t];
  }
  switch (metric) {
    case DistanceMetric::Cosine:
      return aa == 0 || bb == 0 ? 1.0 : 1.0 - dot / (std::sqrt(aa) * std::sqrt(bb));
    case DistanceMetric::Euclidean:
      return std::sqrt(ss);
    default:
      return ss;
  }
}

}  // namespace zorvex::testing

#endif  // ZORVEX_COMPUTE_TESTING_COMPUTE_TEST_UTIL_H_
