#include "compute/kmeans.h"

#include <algorithm>
#include <cfloat>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>

#include "base/logger.h"
#include "compute/distance_matrix.h"
#include "compute/nearest_index.h"
#include "compute/parallel_for.h"

namespace zorvex::internal {
namespace {

// A generator seeded with one 32-bit draw from the system random device.
std::mt19937 SeededGenerator() {
  std::random_device device("/dev/urandom");
  return std::mt19937(device());
}

// Moves a uniform random ordered sample of `count` entries of `pool` to its
// front (a partial Fisher–Yates shuffle): the same distribution as the first
// `count` entries of a full shuffle, at a fraction of the draws.
void ShuffleFront(std::vector<uint64_t>& pool, uint64_t count, std::mt19937& gen) {
  const uint64_t n = pool.size();
  for (uint64_t i = 0; i < count && i + 1 < n; ++i) {
    std::uniform_int_distribution<uint64_t> pick(i, n - 1);
    std::swap(pool[i], pool[pick(gen)]);
  }
}

// Copies slice [offset, offset + sub_dim) of the vectors named by ids[0 ..
// count) into the columns of `out` (sub_dim × count).
void GatherSlices(const EmbeddingMatrix& vectors, const uint64_t* ids, uint64_t count,
                  uint64_t offset, uint64_t sub_dim, arma::fmat& out) {
  out.set_size(sub_dim, count);
  for (uint64_t i = 0; i < count; ++i) {
    std::copy_n(vectors.Row(ids[i]) + offset, sub_dim, out.colptr(i));
  }
}

// Everything one codebook owns for the whole call. Exactly one thread touches
// it per parallel region.
struct Codebook {
  arma::fmat centroids;          // sub_dim × n_clusters
  std::vector<uint64_t> counts;  // vectors assigned to each centroid so far
  DistanceMatrix form;           // scratch below is reused across iterations
  arma::fmat batch;
  arma::fmat dist;
  std::vector<uint32_t> nearest;
};

// k-means++ over a sample of `sample_size` vectors of slice s.
void Seed(const EmbeddingMatrix& vectors, uint64_t s, uint64_t sub_dim, uint64_t sample_size,
          uint64_t n_clusters, DistanceMetric metric, arma::fmat& centroids) {
  std::mt19937 gen = SeededGenerator();
  const uint64_t n = vectors.n_vectors;
  std::vector<uint64_t> ids(n);
  std::iota(ids.begin(), ids.end(), uint64_t{0});
  if (sample_size < n) ShuffleFront(ids, sample_size, gen);
  // The whole data set in order, as full vectors, is read in place.
  const bool in_place = sample_size == n && sub_dim == vectors.dimension;
  arma::fmat gathered;
  if (!in_place) GatherSlices(vectors, ids.data(), sample_size, s * sub_dim, sub_dim, gathered);
  const arma::fmat sample = in_place ? ConstView(vectors.data, sub_dim, n)
                                     : ConstView(gathered.memptr(), sub_dim, sample_size);
  const uint64_t m = sample_size;

  centroids.zeros(sub_dim, n_clusters);
  std::uniform_int_distribution<uint32_t> first(0, static_cast<uint32_t>(m - 1));
  centroids.col(0) = sample.col(first(gen));

  DistanceMatrix form;
  form.Prepare(metric, sample);
  arma::fmat dist;  // m × 1: every sample against the newest centroid
  std::vector<float> min_dist(m, FLT_MAX);
  std::vector<float> cumulative(m);
  for (uint64_t c = 1; c < n_clusters; ++c) {
    form.Compute(ConstView(centroids.colptr(c - 1), sub_dim, 1), dist);
    float total = 0.0f;
    for (uint64_t i = 0; i < m; ++i) {
      // Rounding can leave a squared distance slightly below zero; a negative
      // weight would make the running sum decrease and the search below wrong.
      const float d = dist[i] < 0.0f ? 0.0f : dist[i];
      if (d < min_dist[i]) min_dist[i] = d;
      total += min_dist[i];
      cumulative[i] = total;
    }
    const float u = static_cast<float>(gen() * 0x1p-32);
    const float r = u * total;
    const uint64_t chosen = std::min<uint64_t>(
        std::lower_bound(cumulative.begin(), cumulative.end(), r) - cumulative.begin(), m - 1);
    centroids.col(c) = sample.col(chosen);
  }
}

// One mini-batch on one codebook: assign every member against the centroids as
// they stand, then move each member's centroid toward it in batch order.
void MiniBatchStep(const EmbeddingMatrix& vectors, const uint64_t* batch_ids, uint64_t batch_size,
                   uint64_t s, uint64_t sub_dim, DistanceMetric metric, Codebook& book) {
  GatherSlices(vectors, batch_ids, batch_size, s * sub_dim, sub_dim, book.batch);
  book.form.Prepare(metric, book.centroids);
  book.form.Compute(book.batch, book.dist);
  const uint64_t n_clusters = book.centroids.n_cols;
  book.nearest.resize(batch_size);
  for (uint64_t i = 0; i < batch_size; ++i) {
    book.nearest[i] = NearestIndex(book.dist.colptr(i), n_clusters);
  }
  for (uint64_t i = 0; i < batch_size; ++i) {
    const uint32_t a = book.nearest[i];
    const float eta = 1.0f / (static_cast<float>(++book.counts[a]) + 1.0f);
    float* centroid = book.centroids.colptr(a);
    const float* x = book.batch.colptr(i);
    for (uint64_t t = 0; t < sub_dim; ++t) centroid[t] = (1.0f - eta) * centroid[t] + eta * x[t];
  }
}

}  // namespace

std::vector<CentroidMatrix> TrainKMeans(const EmbeddingMatrix& vectors, const KMeansParams& params,
                                        DistanceMetric metric) {
  RequireSupportedMetric(metric);
  const uint64_t m = params.n_subvectors;
  const uint64_t d = vectors.dimension;
  if (m == 0 ? d != 0 : d % m != 0) {
    throw std::invalid_argument("Vector dimension must be divisible by the number of subvectors.");
  }
  const uint64_t sub_dim = m == 0 ? 0 : d / m;
  // The result could not be built from zero-length slices; say so before
  // spending the training time.
  if (sub_dim == 0) {
    throw std::invalid_argument("Data size must be a multiple of the number of columns");
  }
  const uint64_t k = params.n_clusters;
  const uint64_t n = vectors.n_vectors;
  if (k == 0) throw std::invalid_argument("K-means needs at least one cluster.");
  if (n == 0) throw std::invalid_argument("K-means needs at least one vector.");

  const uint64_t batch = std::min(n, params.batch_size == 0 ? uint64_t{1024} : params.batch_size);
  std::mt19937 gen = SeededGenerator();
  const uint64_t sample_size = std::min(3 * std::max(batch, k), n);
  if (sample_size < k) {
    Logger::CurrentLogger().Warning(
        "Warning: Initialization sample size (" + std::to_string(sample_size) +
        ") is smaller than the number of clusters (" + std::to_string(k) +
        "). KMeans++ may fail to select enough unique centroids.");
  }

  std::vector<Codebook> books(m);
  // With one codebook (the coarse quantizer) no region is opened.
  ParallelFor(m, Schedule::kStatic, [&](uint64_t s, NoState&) {
    Seed(vectors, s, sub_dim, sample_size, k, metric, books[s].centroids);
    books[s].counts.assign(k, 0);
  }, m > 1);

  std::vector<uint64_t> order(n);
  std::iota(order.begin(), order.end(), uint64_t{0});
  for (uint64_t iter = 0; iter < params.max_iters; ++iter) {
    ShuffleFront(order, batch, gen);
    ParallelFor(m, Schedule::kStatic, [&](uint64_t s, NoState&) {
      MiniBatchStep(vectors, order.data(), batch, s, sub_dim, metric, books[s]);
    }, m > 1);
    if (params.after_iteration) params.after_iteration(iter + 1, params.max_iters);
  }

  std::vector<CentroidMatrix> result(m);
  for (uint64_t s = 0; s < m; ++s) {
    const arma::fmat& c = books[s].centroids;
    result[s].id = static_cast<int32_t>(static_cast<uint32_t>(k));
    result[s].n_cols = sub_dim;
    result[s].n_rows = c.n_elem / sub_dim;
    result[s].data.assign(c.memptr(), c.memptr() + c.n_elem);
  }
  return result;
}

}  // namespace zorvex::internal
