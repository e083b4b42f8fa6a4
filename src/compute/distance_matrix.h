// The two matrix distance forms between a batch of vectors A and a fixed set B
// (centroids, or a k-means sample), plus the small ranking helpers every
// caller of those matrices shares.
//
// Vectors are Armadillo columns (d × n, column-major), which is exactly the
// layout of an EmbeddingMatrix or a CentroidMatrix buffer, so views need no
// copy. The result is laid out with one column per vector of A: out(j, i) is
// the distance from a_i to b_j, so each vector's distances are contiguous.
//   squared form (Euclidean, SquaredEuclidean): ‖a‖² + ‖b‖² − 2⟨a, b⟩, no
//     square root and no clamping, so it can be slightly negative;
//   cosine form: 1 − ⟨â, b̂⟩ with columns scaled to unit length (a zero column
//     stays zero, hence sits at distance 1 from everything).
// All cross terms come from one single-precision BLAS product. A DistanceMatrix
// object keeps scratch buffers and is used by one thread at a time.
#ifndef ZORVEX_COMPUTE_DISTANCE_MATRIX_H_
#define ZORVEX_COMPUTE_DISTANCE_MATRIX_H_

#include <armadillo>
#include <cmath>
#include <cstdint>

#include "base/distance_metric.h"
#include "compute/centroid_matrix.h"

namespace zorvex::internal {

inline constexpr const char* kUnsupportedMetricMessage = "Unsupported distance metric.";

bool IsSupportedMetric(DistanceMetric metric);
// Throws std::runtime_error "Unsupported distance metric." outside 0–2.
void RequireSupportedMetric(DistanceMetric metric);

// A read-only d × n Armadillo view of `data` (size d * n); nothing is copied
// and the view must never be written to.
inline arma::fmat ConstView(const float* data, uint64_t d, uint64_t n) {
  return arma::fmat(const_cast<float*>(data), d, n, /*copy_aux_mem=*/false, /*strict=*/true);
}

// The first `id` centroids of `codebook` as a sub_dimension × id view. Throws
// std::invalid_argument "Centroid matrix holds fewer values than its centroid
// count and dimension require." for a negative id or a short buffer, which
// would otherwise be read out of bounds.
arma::fmat CodebookView(const CentroidMatrix& codebook, uint64_t sub_dimension);

// Ranking order of distances: numbers ascending, NaN after every number
// (including +infinity). A strict weak order even with NaN present, so sorts
// and heaps stay well defined on non-finite input.
inline bool DistanceLess(float a, float b) {
  return a < b || (!std::isnan(a) && std::isnan(b));
}

class DistanceMatrix {
 public:
  // Fixes the metric (must be supported) and the set B (d × nb). The squared
  // form reads B in place, so B must outlive every Compute until the next
  // Prepare; the cosine form keeps its own normalised copy.
  void Prepare(DistanceMetric metric, const arma::fmat& b);

  // out (nb × na): out(j, i) = distance(a_i, b_j). `a` has B's row count. `out`
  // is resized only when its shape changes.
  void Compute(const arma::fmat& a, arma::fmat& out);

 private:
  bool cosine_ = false;
  const arma::fmat* b_ = nullptr;  // squared form: the caller's B
  arma::fmat b_unit_;              // cosine form: B with unit columns
  arma::fvec b_norms_;             // squared form: ‖b_j‖²
  arma::fmat a_unit_;              // cosine form: scratch for unit columns of A
  arma::fvec a_norms_;             // squared form: scratch for ‖a_i‖²
};

}  // namespace zorvex::internal

#endif  // ZORVEX_COMPUTE_DISTANCE_MATRIX_H_
