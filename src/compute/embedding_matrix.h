// EmbeddingMatrix: a borrowed, read-only view of n_vectors float32 vectors of
// one dimension, vector after vector (size n_vectors * dimension). The buffer
// belongs to the caller and must outlive every use of the view; nothing in
// compute/ writes through it.
#ifndef ZORVEX_COMPUTE_EMBEDDING_MATRIX_H_
#define ZORVEX_COMPUTE_EMBEDDING_MATRIX_H_

#include <cmath>
#include <cstdint>
#include <string>

namespace zorvex::internal {

struct EmbeddingMatrix {
  uint64_t n_vectors = 0;
  uint64_t dimension = 0;
  const float* data = nullptr;  // size n_vectors * dimension

  const float* Row(uint64_t i) const { return data + i * dimension; }
};

// The first vector holding a NaN or an infinity, or n_vectors when every value
// is finite.
inline uint64_t FirstNonFiniteVector(const EmbeddingMatrix& vectors) {
  for (uint64_t i = 0; i < vectors.n_vectors; ++i) {
    const float* row = vectors.Row(i);
    bool finite = true;
    for (uint64_t t = 0; t < vectors.dimension; ++t) finite &= std::isfinite(row[t]);
    if (!finite) return i;
  }
  return vectors.n_vectors;
}

// The first vector whose float32 squared norm is 0 (a zero vector, or one so
// small that its squares underflow) or not finite (so large that they
// overflow), or n_vectors when there is none. Cosine distance divides by the
// norm: such a vector would come out all zeros or NaN, and could never be found.
inline uint64_t FirstVectorWithoutNorm(const EmbeddingMatrix& vectors) {
  for (uint64_t i = 0; i < vectors.n_vectors; ++i) {
    const float* row = vectors.Row(i);
    float squares = 0.0f;
    for (uint64_t t = 0; t < vectors.dimension; ++t) squares += row[t] * row[t];
    if (!(squares > 0.0f) || !std::isfinite(squares)) return i;
  }
  return vectors.n_vectors;
}

// The refusal of such a vector, e.g. "The query vector at index 3 has a zero or
// non-finite norm, which cosine distance cannot use."
inline std::string NoCosineNorm(const char* what, uint64_t i) {
  return std::string("The ") + what + " at index " + std::to_string(i) +
         " has a zero or non-finite norm, which cosine distance cannot use.";
}

}  // namespace zorvex::internal

#endif  // ZORVEX_COMPUTE_EMBEDDING_MATRIX_H_
