// AssignCodes: the nearest centroid of each codebook for a batch of vectors;
// ingest files each new item under its nearest coarse list with it. Pure
// function of its arguments; codebooks run on the OpenMP threads.
#ifndef ZORVEX_COMPUTE_CODE_ASSIGNMENT_H_
#define ZORVEX_COMPUTE_CODE_ASSIGNMENT_H_

#include <cstdint>
#include <vector>

#include "base/distance_metric.h"
#include "compute/centroid_matrix.h"
#include "compute/embedding_matrix.h"

namespace zorvex::internal {

struct CodeAssignment {
  uint64_t n_vectors = 0;
  uint64_t n_codebooks = 0;
  // codes[i * n_codebooks + s]: index of the centroid of codebook s nearest to
  // slice s of vector i. Size n_vectors * n_codebooks.
  std::vector<uint32_t> codes;
};

// Vectors are cut into one equal slice per codebook; codebook s holds `id`
// centroids of the slice length, and slice s of each vector gets the centroid
// at the smallest distance of the metric's matrix form (ties to the lowest
// index; a NaN distance never wins over a number). Vectors go through in
// blocks of at most 1000 so the distance matrix stays bounded. A codebook with
// no centroids leaves code 0.
// Throws std::invalid_argument "Vector dimension must be divisible by the
// number of subvectors." (also with no codebooks and a non-zero dimension),
// CodebookView's std::invalid_argument for a codebook shorter than id ×
// slice length, and std::runtime_error "Unsupported distance metric." (logged
// at ERROR first) for a metric outside 0–2.
CodeAssignment AssignCodes(const EmbeddingMatrix& vectors,
                           const std::vector<CentroidMatrix>& codebooks, DistanceMetric metric);

}  // namespace zorvex::internal

#endif  // ZORVEX_COMPUTE_CODE_ASSIGNMENT_H_
