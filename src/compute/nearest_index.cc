#include "compute/nearest_index.h"

#include <cmath>
#include <limits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ZV_HAVE_AVX2_ARGMIN 1
#endif

namespace zorvex::internal {
namespace {

using Scan = uint32_t (*)(const float*, uint64_t);

#ifdef ZV_HAVE_AVX2_ARGMIN
// Eight running minima with the index where each was first reached. A NaN
// compares false and so never replaces a number; +infinity never replaces the
// initial +infinity, which is why a row without any value below it is settled
// by the scalar scan (first non-NaN, else 0).
__attribute__((target("avx2"))) uint32_t NearestIndexAvx2(const float* d, uint64_t n) {
  constexpr int32_t kNone = -1;
  __m256 best_value = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  __m256i best_index = _mm256_set1_epi32(kNone);
  __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i step = _mm256_set1_epi32(8);
  uint64_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 v = _mm256_loadu_ps(d + j);
    const __m256 less = _mm256_cmp_ps(v, best_value, _CMP_LT_OQ);
    best_value = _mm256_blendv_ps(best_value, v, less);
    best_index = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(best_index),
                                                      _mm256_castsi256_ps(index), less));
    index = _mm256_add_epi32(index, step);
  }
  alignas(32) float lane_value[8];
  alignas(32) int32_t lane_index[8];
  _mm256_store_ps(lane_value, best_value);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lane_index), best_index);

  float value = std::numeric_limits<float>::infinity();
  int32_t best = kNone;
  for (int l = 0; l < 8; ++l) {
    if (lane_index[l] == kNone) continue;
    if (best == kNone || lane_value[l] < value ||
        (lane_value[l] == value && lane_index[l] < best)) {
      value = lane_value[l];
      best = lane_index[l];
    }
  }
  // The tail lies after every lane position, so only a strictly smaller value wins.
  for (; j < n; ++j) {
    if (d[j] < value) {
      value = d[j];
      best = static_cast<int32_t>(j);
    }
  }
  return best != kNone ? static_cast<uint32_t>(best) : NearestIndexScalar(d, n);
}
#endif

Scan PickScan() {
#ifdef ZV_HAVE_AVX2_ARGMIN
  // Indices travel as 32-bit lanes; the caller's rows are centroid counts.
  if (__builtin_cpu_supports("avx2")) return NearestIndexAvx2;
#endif
  return NearestIndexScalar;
}

}  // namespace

uint32_t NearestIndex(const float* d, uint64_t n) {
  static const Scan scan = PickScan();
  if (n > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return NearestIndexScalar(d, n);
  }
  return scan(d, n);
}

}  // namespace zorvex::internal
