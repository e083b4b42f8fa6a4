// The direct distance forms of ranking, one query against a run of
// consecutive candidates, with the kernel picked once per process for the CPU
// it runs on (AVX2 with fused multiply–add where available, else the portable
// lane kernels of vector_kernels.h). Pure functions; safe from any thread.
#ifndef ZORVEX_COMPUTE_DIRECT_DISTANCE_H_
#define ZORVEX_COMPUTE_DIRECT_DISTANCE_H_

#include <cstdint>
#include <vector>

namespace zorvex::internal {

// out[i] = Σ_t (q_t − x_{i,t})² for the `count` vectors of x (size count * d).
void SquaredL2ToMany(const float* q, const float* x, uint64_t count, uint64_t d, float* out);

// out[i] = 1 − ⟨q, x_i⟩ / (‖q‖·‖x_i‖), exactly 1 when either norm is 0.
void CosineToMany(const float* q, const float* x, uint64_t count, uint64_t d, float* out);

// Every kernel pair this CPU can run, the portable one first, so tests can
// hold each to the same oracle whichever one the dispatch picks.
struct DirectKernels {
  const char* name;
  void (*squared_l2)(const float*, const float*, uint64_t, uint64_t, float*);
  void (*cosine)(const float*, const float*, uint64_t, uint64_t, float*);
};
std::vector<DirectKernels> AvailableDirectKernels();

}  // namespace zorvex::internal

#endif  // ZORVEX_COMPUTE_DIRECT_DISTANCE_H_
