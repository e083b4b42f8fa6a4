// MeasureProbeRecall: how much of the exact top-k a query finds when it reads
// its p nearest lists, for every p, measured on a sample of the stored vectors
// themselves; ProbesForRecall turns that curve into the probe count a wanted
// recall needs. Pure functions of their arguments, callable from any thread;
// the distance products may use the BLAS library's threads.
#ifndef ZORVEX_COMPUTE_PROBE_RECALL_H_
#define ZORVEX_COMPUTE_PROBE_RECALL_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "base/distance_metric.h"
#include "compute/centroid_matrix.h"
#include "compute/embedding_matrix.h"

namespace zorvex::internal {

struct ProbeRecallParams {
  uint64_t k = 10;             // recall@k
  uint64_t max_queries = 256;  // sampled vectors used as queries
  // Vectors searched exactly. Beyond this many stored vectors, a uniform
  // sample of them stands in for the whole set: its top-k lie farther from
  // the query, in lists that tend to rank lower, so the curve tends to come
  // out lower (more probes asked for) than the whole set's.
  uint64_t max_reference = 100000;
  // Queries run in rounds of 32; no new round starts after this many seconds,
  // so at least one round is always measured.
  double max_seconds = 1.0;
  uint64_t seed = 0x5eed;
};

struct ProbeRecall {
  // recall[p - 1]: the mean, over the measured queries, of the fraction of
  // each query's exact top-k that lies in its p nearest lists. Non-decreasing;
  // it ends at the first p that finds everything (1.0). Empty when there was
  // nothing to measure (fewer than two vectors, or no centroids).
  std::vector<float> recall;
  uint64_t queries = 0;    // queries measured
  uint64_t reference = 0;  // vectors searched exactly for each
};

// `vectors` are the stored vectors (size n_vectors * dimension); each is filed
// in the list of its nearest centroid of `coarse_quantizer`'s first matrix
// (whose `id` is the centroid count), and a query reads lists in the order of
// its distance to the centroids, as queries and upserts do. A sampled query's
// own vector is left out of its top-k, so each stands for a query that is not
// stored. Throws std::runtime_error "Unsupported distance metric." for a
// metric outside 0–2, and CodebookView's std::invalid_argument for a short
// centroid matrix.
ProbeRecall MeasureProbeRecall(const EmbeddingMatrix& vectors,
                               const std::vector<CentroidMatrix>& coarse_quantizer,
                               DistanceMetric metric, const ProbeRecallParams& params);

// The smallest probe count p whose measured recall (curve[p - 1]) reaches
// `recall`, up to float rounding of the stored values; none when the curve is
// empty or never reaches it.
std::optional<uint64_t> ProbesForRecall(const std::vector<float>& curve, double recall);

}  // namespace zorvex::internal

#endif  // ZORVEX_COMPUTE_PROBE_RECALL_H_
