// Single-vector float32 kernels shared by the distance forms: sums of squares,
// dot products and the direct query-to-candidate distances. Pure functions on
// borrowed arrays of n floats; safe from any thread.
//
// Each sum runs in kLanes independent float32 accumulators folded at the end,
// so the compiler can vectorise without reassociating a single sum (we build
// without -ffast-math). The summation order is therefore lane-grouped; results
// may differ from a sequential sum in the last bits.
#ifndef ZORVEX_COMPUTE_VECTOR_KERNELS_H_
#define ZORVEX_COMPUTE_VECTOR_KERNELS_H_

#include <cmath>
#include <cstdint>

namespace zorvex::internal {

inline constexpr int kLanes = 16;

inline float FoldLanes(const float* acc) {
  float s = 0.0f;
  for (int l = 0; l < kLanes; ++l) s += acc[l];
  return s;
}

// Σ (a_t − b_t)² over n elements.
inline float SquaredL2(const float* a, const float* b, uint64_t n) {
  float acc[kLanes] = {};
  uint64_t t = 0;
  for (; t + kLanes <= n; t += kLanes) {
    for (int l = 0; l < kLanes; ++l) {
      const float diff = a[t + l] - b[t + l];
      acc[l] += diff * diff;
    }
  }
  for (int l = 0; t < n; ++t, ++l) {
    const float diff = a[t] - b[t];
    acc[l] += diff * diff;
  }
  return FoldLanes(acc);
}

// Σ a_t² over n elements.
inline float SquaredNorm(const float* a, uint64_t n) {
  float acc[kLanes] = {};
  uint64_t t = 0;
  for (; t + kLanes <= n; t += kLanes) {
    for (int l = 0; l < kLanes; ++l) acc[l] += a[t + l] * a[t + l];
  }
  for (int l = 0; t < n; ++t, ++l) acc[l] += a[t] * a[t];
  return FoldLanes(acc);
}

// 1 − ⟨q, x⟩ / (‖q‖·‖x‖) in one pass; exactly 1 when either norm is 0 (so a
// zero vector, and dimension 0, are at distance 1 from everything).
inline float CosineDistance(const float* q, const float* x, uint64_t n) {
  float dot[kLanes] = {}, xx[kLanes] = {}, qq[kLanes] = {};
  uint64_t t = 0;
  for (; t + kLanes <= n; t += kLanes) {
    for (int l = 0; l < kLanes; ++l) {
      dot[l] += q[t + l] * x[t + l];
      xx[l] += x[t + l] * x[t + l];
      qq[l] += q[t + l] * q[t + l];
    }
  }
  for (int l = 0; t < n; ++t, ++l) {
    dot[l] += q[t] * x[t];
    xx[l] += x[t] * x[t];
    qq[l] += q[t] * q[t];
  }
  const float den = std::sqrt(FoldLanes(qq)) * std::sqrt(FoldLanes(xx));
  return den != 0.0f ? 1.0f - FoldLanes(dot) / den : 1.0f;
}

}  // namespace zorvex::internal

#endif  // ZORVEX_COMPUTE_VECTOR_KERNELS_H_
