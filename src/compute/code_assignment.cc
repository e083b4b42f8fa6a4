#include "compute/code_assignment.h"

#include <algorithm>
#include <stdexcept>

#include "base/logger.h"
#include "compute/distance_matrix.h"
#include "compute/nearest_index.h"
#include "compute/parallel_for.h"

namespace zorvex::internal {
namespace {

constexpr uint64_t kBlockVectors = 1000;

// Slice [offset, offset + sub_dim) of vectors [first, first + count) as the
// columns of a matrix: a direct view when the slice is the whole vector, else
// gathered into `scratch`.
arma::fmat SliceBlock(const EmbeddingMatrix& vectors, uint64_t first, uint64_t count,
                      uint64_t offset, uint64_t sub_dim, arma::fmat& scratch) {
  if (sub_dim == vectors.dimension) return ConstView(vectors.Row(first), sub_dim, count);
  scratch.set_size(sub_dim, count);
  for (uint64_t i = 0; i < count; ++i) {
    std::copy_n(vectors.Row(first + i) + offset, sub_dim, scratch.colptr(i));
  }
  return ConstView(scratch.memptr(), sub_dim, count);
}

}  // namespace

CodeAssignment AssignCodes(const EmbeddingMatrix& vectors,
                           const std::vector<CentroidMatrix>& codebooks, DistanceMetric metric) {
  const uint64_t m = codebooks.size();
  const uint64_t d = vectors.dimension;
  const uint64_t sub_dim = m == 0 ? 0 : d / m;
  if (d != sub_dim * m) {
    throw std::invalid_argument("Vector dimension must be divisible by the number of subvectors.");
  }
  if (!IsSupportedMetric(metric)) {
    Logger::CurrentLogger().Error(kUnsupportedMetricMessage);
    throw std::runtime_error(kUnsupportedMetricMessage);
  }
  std::vector<arma::fmat> centroids;
  centroids.reserve(m);
  for (const CentroidMatrix& codebook : codebooks) {
    centroids.push_back(CodebookView(codebook, sub_dim));
  }

  CodeAssignment result;
  result.n_vectors = vectors.n_vectors;
  result.n_codebooks = m;
  result.codes.assign(vectors.n_vectors * m, 0);

  // Per-thread scratch, reused from codebook to codebook.
  struct Scratch {
    DistanceMatrix form;
    arma::fmat slices, dist;
  };
  // One codebook (the coarse quantizer) leaves nothing to share out: no region.
  ParallelFor<Scratch>(m, Schedule::kDynamic, [&](uint64_t s, Scratch& scratch) {
    const uint64_t nc = centroids[s].n_cols;
    if (nc == 0) return;
    scratch.form.Prepare(metric, centroids[s]);
    for (uint64_t first = 0; first < vectors.n_vectors; first += kBlockVectors) {
      const uint64_t count = std::min(kBlockVectors, vectors.n_vectors - first);
      scratch.form.Compute(SliceBlock(vectors, first, count, s * sub_dim, sub_dim, scratch.slices),
                           scratch.dist);
      for (uint64_t i = 0; i < count; ++i) {
        result.codes[(first + i) * m + s] = NearestIndex(scratch.dist.colptr(i), nc);
      }
    }
  }, m > 1);
  return result;
}

}  // namespace zorvex::internal
