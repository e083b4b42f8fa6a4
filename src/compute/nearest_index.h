// NearestIndex: the position of the smallest distance in one row of a
// distance matrix, the inner step of code assignment and k-means. Ties go to
// the lowest index and NaN ranks after every number (DistanceLess), so the
// answer is the same on every machine; a wide kernel is chosen at run time
// where the processor has one. Pure functions, safe from any thread.
#ifndef ZORVEX_COMPUTE_NEAREST_INDEX_H_
#define ZORVEX_COMPUTE_NEAREST_INDEX_H_

#include <cstdint>

#include "compute/distance_matrix.h"

namespace zorvex::internal {

// Index of the smallest of d[0 .. n−1] by DistanceLess, scanning in index order
// and replacing only on a strictly smaller value. n must be at least 1.
inline uint32_t NearestIndexScalar(const float* d, uint64_t n) {
  uint32_t best = 0;
  for (uint64_t j = 1; j < n; ++j) {
    if (DistanceLess(d[j], d[best])) best = static_cast<uint32_t>(j);
  }
  return best;
}

// Same result as NearestIndexScalar, vectorised where the processor allows.
uint32_t NearestIndex(const float* d, uint64_t n);

}  // namespace zorvex::internal

#endif  // ZORVEX_COMPUTE_NEAREST_INDEX_H_
