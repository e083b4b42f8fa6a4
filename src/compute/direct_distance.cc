/*
 * Implements the one-query-to-many distance kernels. There are portable loops over
 * vector_kernels.h and, on x86-64 GCC-compatible builds, AVX2 + FMA versions compiled for that
 * target alone. SquaredL2ToMany and CosineToMany choose a kernel on their first call and keep it
 * in a function-local static, so the CPU check runs once and later calls go straight through the
 * pointer. AvailableDirectKernels lists every pair the running CPU supports, so tests can check
 * each one.
 */
#include "compute/direct_distance.h"

#include <cmath>

#include "compute/vector_kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// Marks that the AVX2 kernels and the CPU check below are compiled in.
#define ZV_HAVE_AVX2_KERNELS 1
#endif

namespace zorvex::internal {
namespace {

using ToMany = void (*)(const float*, const float*, uint64_t, uint64_t, float*);

void SquaredL2Portable(const float* q, const float* x, uint64_t count, uint64_t d, float* out) {
  // Candidates are packed back to back, so candidate i starts at x + i*d.
  for (uint64_t i = 0; i < count; ++i) out[i] = SquaredL2(q, x + i * d, d);
}

void CosinePortable(const float* q, const float* x, uint64_t count, uint64_t d, float* out) {
  for (uint64_t i = 0; i < count; ++i) out[i] = CosineDistance(q, x + i * d, d);
}

#ifdef ZV_HAVE_AVX2_KERNELS
// Shipped builds target the baseline instruction set, so the wide kernels are
// compiled for AVX2 + FMA separately and chosen at run time.
#define ZV_AVX2 __attribute__((target("avx2,fma")))

// Reduces the eight lanes to one sum: the upper 128-bit half is added to the lower half, then
// lanes are added in pairs, then the last two are added.
ZV_AVX2 inline float HorizontalSum(__m256 v) {
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 h = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(h, _mm_shuffle_ps(h, h, 1)));
}

ZV_AVX2 void SquaredL2Avx2(const float* q, const float* x, uint64_t count, uint64_t d, float* out) {
  for (uint64_t i = 0; i < count; ++i) {
    const float* v = x + i * d;
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    uint64_t t = 0;
    // Two eight-lane accumulators take 16 floats per step and split the FMA dependency chain. For
    // d = 37, two steps cover 32 floats and the scalar FMA tail covers the last 5.
    for (; t + 16 <= d; t += 16) {
      const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(q + t), _mm256_loadu_ps(v + t));
      const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(q + t + 8), _mm256_loadu_ps(v + t + 8));
      acc0 = _mm256_fmadd_ps(d0, d0, acc0);
      acc1 = _mm256_fmadd_ps(d1, d1, acc1);
    }
    float s = HorizontalSum(_mm256_add_ps(acc0, acc1));
    for (; t < d; ++t) s = std::fma(q[t] - v[t], q[t] - v[t], s);
    out[i] = s;
  }
}

ZV_AVX2 void CosineAvx2(const float* q, const float* x, uint64_t count, uint64_t d, float* out) {
  // ‖q‖ is the same for every candidate: accumulate it once.
  __m256 qacc = _mm256_setzero_ps();
  uint64_t t = 0;
  // The query-norm loop steps by 8 only, so for d = 37 it covers 32 floats and leaves a tail of 5.
  for (; t + 8 <= d; t += 8) {
    qacc = _mm256_fmadd_ps(_mm256_loadu_ps(q + t), _mm256_loadu_ps(q + t), qacc);
  }
  float qq = HorizontalSum(qacc);
  for (; t < d; ++t) qq = std::fma(q[t], q[t], qq);
  const float qnorm = std::sqrt(qq);
  for (uint64_t i = 0; i < count; ++i) {
    const float* v = x + i * d;
    __m256 dot = _mm256_setzero_ps(), xx = _mm256_setzero_ps();
    t = 0;
    for (; t + 8 <= d; t += 8) {
      const __m256 a = _mm256_loadu_ps(q + t), b = _mm256_loadu_ps(v + t);
      dot = _mm256_fmadd_ps(a, b, dot);
      xx = _mm256_fmadd_ps(b, b, xx);
    }
    float sdot = HorizontalSum(dot), sxx = HorizontalSum(xx);
    for (; t < d; ++t) {
      sdot = std::fma(q[t], v[t], sdot);
      sxx = std::fma(v[t], v[t], sxx);
    }
    const float den = qnorm * std::sqrt(sxx);
    // A zero query or a zero candidate makes den 0; the distance is then set to 1 instead of
    // dividing.
    out[i] = den != 0.0f ? 1.0f - sdot / den : 1.0f;
  }
}

// Both features are required because the kernels use fused multiply–add as well as 256-bit AVX2
// loads.
bool HasAvx2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }
#endif

ToMany PickSquaredL2() {
#ifdef ZV_HAVE_AVX2_KERNELS
  if (HasAvx2()) return SquaredL2Avx2;
#endif
  return SquaredL2Portable;
}

ToMany PickCosine() {
#ifdef ZV_HAVE_AVX2_KERNELS
  if (HasAvx2()) return CosineAvx2;
#endif
  return CosinePortable;
}

}  // namespace

void SquaredL2ToMany(const float* q, const float* x, uint64_t count, uint64_t d, float* out) {
  // Initialised on the first call only; C++ makes that initialisation thread-safe.
  static const ToMany kernel = PickSquaredL2();
  kernel(q, x, count, d, out);
}

void CosineToMany(const float* q, const float* x, uint64_t count, uint64_t d, float* out) {
  static const ToMany kernel = PickCosine();
  kernel(q, x, count, d, out);
}

std::vector<DirectKernels> AvailableDirectKernels() {
  // The portable pair is always present and always first.
  std::vector<DirectKernels> kernels = {{"portable", SquaredL2Portable, CosinePortable}};
#ifdef ZV_HAVE_AVX2_KERNELS
  if (HasAvx2()) kernels.push_back({"avx2", SquaredL2Avx2, CosineAvx2});
#endif
  return kernels;
}

}  // namespace zorvex::internal
