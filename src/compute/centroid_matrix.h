// CentroidMatrix: an owned float32 matrix, one centroid per row (size
// n_rows * n_cols, row after row). `id` carries the centroid count that
// training sets; the search operations read the number of centroids from it.
#ifndef ZORVEX_COMPUTE_CENTROID_MATRIX_H_
#define ZORVEX_COMPUTE_CENTROID_MATRIX_H_

#include <cstdint>
#include <vector>

namespace zorvex {

struct CentroidMatrix {
  int32_t id = 0;
  uint64_t n_rows = 0;
  uint64_t n_cols = 0;
  std::vector<float> data;  // size n_rows * n_cols

  const float* Row(uint64_t i) const { return data.data() + i * n_cols; }
  float* Row(uint64_t i) { return data.data() + i * n_cols; }
};

}  // namespace zorvex

#endif  // ZORVEX_COMPUTE_CENTROID_MATRIX_H_
