#include "compute/probe_selection.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "compute/direct_distance.h"
#include "compute/distance_matrix.h"
#include "compute/parallel_for.h"

namespace zorvex::internal {
namespace {

// Writes into `order` the indices 0 … count−1 with the `nearest` smallest
// distances (column `dist`, size count) first, ascending; the rest follow in
// whatever order the partial sort leaves them. Equal distances are not
// ordered among themselves.
void OrderNearest(const float* dist, uint64_t count, uint64_t nearest,
                  std::vector<uint32_t>& order) {
  order.resize(count);
  std::iota(order.begin(), order.end(), 0u);
  std::partial_sort(order.begin(), order.begin() + nearest, order.end(),
                    [dist](uint32_t a, uint32_t b) { return DistanceLess(dist[a], dist[b]); });
}

// dist (nc × nq): the distance of every query to every centroid. A single
// query's come from the direct kernels: a one-column BLAS product would wake
// the BLAS library's threads, which then spin for longer than the product takes.
void QueryCentroidDistances(DistanceMatrix& form, DistanceMetric metric,
                            const arma::fmat& centroids, const EmbeddingMatrix& queries,
                            arma::fmat& dist) {
  if (queries.n_vectors == 1) {
    dist.set_size(centroids.n_cols, 1);
    const auto kernel = metric == DistanceMetric::Cosine ? CosineToMany : SquaredL2ToMany;
    kernel(queries.data, centroids.memptr(), centroids.n_cols, centroids.n_rows, dist.memptr());
    return;
  }
  form.Prepare(metric, centroids);
  form.Compute(ConstView(queries.data, queries.dimension, queries.n_vectors), dist);
}

}  // namespace

ProbeSelection SelectProbes(const EmbeddingMatrix& queries,
                            const std::vector<CentroidMatrix>& coarse_quantizer, uint64_t n_probes,
                            DistanceMetric metric, float greedy_factor) {
  if (queries.n_vectors == 0) throw std::invalid_argument("No query embeddings provided.");
  RequireSupportedMetric(metric);
  const uint64_t nq = queries.n_vectors;
  const uint64_t dim = queries.dimension;
  static const CentroidMatrix kNoCentroids;
  const CentroidMatrix& codebook = coarse_quantizer.empty() ? kNoCentroids : coarse_quantizer[0];
  const arma::fmat centroids = CodebookView(codebook, dim);
  const uint64_t nc = centroids.n_cols;

  // The widening is truncated toward zero; a negative or NaN factor adds
  // nothing, and converting such a float to an unsigned count would be
  // undefined.
  const float extra = static_cast<float>(n_probes) * greedy_factor;
  const uint64_t widening =
      !(extra > 0.0f) ? 0 : extra >= static_cast<float>(nc) ? nc : static_cast<uint64_t>(extra);
  uint64_t width = n_probes >= nc ? nc : std::min(n_probes + widening, nc);
  if (n_probes >= nc) {
    n_probes = nc;
    greedy_factor = 0.0f;
  }
  const bool greedy = greedy_factor != 0.0f;
  ProbeSelection result;
  result.n_queries = nq;
  result.probe_matrix.rows = nq;
  if (n_probes == 0) return result;  // nothing to choose (or no centroids): rows of width 0

  DistanceMatrix form;
  arma::fmat dist;  // nc × nq
  QueryCentroidDistances(form, metric, centroids, queries, dist);

  // Each query's n_probes nearest centroids, nearest first.
  std::vector<uint32_t> nearest(nq * n_probes);
  ParallelFor<std::vector<uint32_t>>(nq, Schedule::kStatic, [&](uint64_t q, auto& order) {
    OrderNearest(dist.colptr(q), nc, n_probes, order);
    std::copy(order.begin(), order.begin() + n_probes, nearest.begin() + q * n_probes);
  });

  // Centroid indices are below nc, so a dense table stands in for both the
  // de-duplicating set and the centroid → position map.
  std::vector<int32_t> position(nc, -1);
  for (uint32_t c : nearest) position[c] = 0;
  for (uint64_t c = 0; c < nc; ++c) {
    if (position[c] < 0) continue;
    position[c] = static_cast<int32_t>(result.probed.size());
    result.probed.push_back(static_cast<uint32_t>(c));
  }
  width = std::min<uint64_t>(width, result.probed.size());

  Int32Matrix& matrix = result.probe_matrix;
  if (!greedy) {
    matrix.width = n_probes;
    matrix.values.resize(nq * n_probes);
    for (uint64_t e = 0; e < nearest.size(); ++e) matrix.values[e] = position[nearest[e]];
    return result;
  }

  // Greedy rows re-rank the batch's probed set for every query, so a query may
  // also scan lists other queries brought in, at no extra fetch cost.
  const uint64_t np = result.probed.size();
  arma::fmat sub(dim, np);
  for (uint64_t p = 0; p < np; ++p) sub.col(p) = centroids.col(result.probed[p]);
  QueryCentroidDistances(form, metric, sub, queries, dist);
  matrix.width = width;
  matrix.values.resize(nq * width);
  ParallelFor<std::vector<uint32_t>>(nq, Schedule::kStatic, [&](uint64_t q, auto& order) {
    OrderNearest(dist.colptr(q), np, n_probes, order);
    // Position in the sub-codebook is the position in `probed`.
    std::copy(order.begin(), order.begin() + width, matrix.values.begin() + q * width);
  });
  return result;
}

}  // namespace zorvex::internal
