// TrainKMeans: mini-batch k-means with k-means++ seeding, clustering each of
// n_subvectors equal slices of the vectors into its own codebook (the coarse
// quantizer uses one slice: full-dimension centroids). Randomised from the
// system random device, so two runs give different centroids. Holds no state
// between calls; codebooks run on the OpenMP threads.
#ifndef ZORVEX_COMPUTE_KMEANS_H_
#define ZORVEX_COMPUTE_KMEANS_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "base/distance_metric.h"
#include "compute/centroid_matrix.h"
#include "compute/embedding_matrix.h"

namespace zorvex::internal {

struct KMeansParams {
  uint64_t n_subvectors = 1;
  uint64_t n_clusters = 0;  // centroids per codebook
  uint64_t reserved = 0;    // set to 0 by callers; not read
  uint64_t max_iters = 0;   // mini-batch iterations, run in full (no early stop)
  uint64_t batch_size = 0;  // vectors per mini-batch; 0 means 1024
  double tolerance = 0.0;   // carried for callers; not read
  // Called on the caller's thread after each iteration with (done, max_iters),
  // outside any parallel region; empty: not called.
  std::function<void(uint64_t, uint64_t)> after_iteration;
};

// Seeds each codebook by k-means++ on a sample of min(3·max(batch,
// n_clusters), n) vectors (D²-weighted for the squared form, weighted by the
// cosine distance for Cosine), then runs max_iters mini-batches: each batch is
// assigned against the centroids as they stood at its start, then every member
// moves its centroid by 1/(count + 1), count being that centroid's running
// total of assigned vectors. max_iters = 0 returns the seeds. When the sample
// is smaller than n_clusters a warning is logged (current logger) and
// duplicate centroids are possible.
//
// Result: n_subvectors matrices, codebook s at position s, each with id = low
// 32 bits of n_clusters, n_rows = n_clusters, n_cols = d / n_subvectors.
// Throws std::runtime_error "Unsupported distance metric."; std::invalid_argument
// "Vector dimension must be divisible by the number of subvectors.", "Data size
// must be a multiple of the number of columns" (zero-length slices), "K-means
// needs at least one cluster." and "K-means needs at least one vector." —
// all before any work.
std::vector<CentroidMatrix> TrainKMeans(const EmbeddingMatrix& vectors, const KMeansParams& params,
                                        DistanceMetric metric);

}  // namespace zorvex::internal

#endif  // ZORVEX_COMPUTE_KMEANS_H_
