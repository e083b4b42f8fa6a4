// SelectProbes: for a batch of queries, the coarse lists (centroids) each query
// scans in a trained index, and the distinct lists the whole batch must fetch.
// Pure function of its arguments; runs its rows on the OpenMP threads, and a
// single query wholly on the calling thread.
#ifndef ZORVEX_COMPUTE_PROBE_SELECTION_H_
#define ZORVEX_COMPUTE_PROBE_SELECTION_H_

#include <cstdint>
#include <vector>

#include "base/distance_metric.h"
#include "compute/centroid_matrix.h"
#include "compute/embedding_matrix.h"

namespace zorvex::internal {

// rows × width int32 values, row-major.
struct Int32Matrix {
  uint64_t rows = 0;
  uint64_t width = 0;
  std::vector<int32_t> values;  // size rows * width
};

struct ProbeSelection {
  uint64_t n_queries = 0;
  // Distinct centroid indices chosen by at least one query, ascending.
  std::vector<uint32_t> probed;
  // Row q: positions in `probed` (not centroid indices) of the lists query q
  // scans, nearest first; each position appears at most once per row.
  Int32Matrix probe_matrix;
  // Carried for callers; SelectProbes leaves it empty and TopKSearch never
  // reads it.
  Int32Matrix auxiliary_matrix;
};

// Picks the n_probes nearest centroids per query (distance ties in any order).
// `coarse_quantizer`'s first matrix is used, with `id` centroids of the
// queries' dimension; an empty list means no centroids. With greedy_factor f,
// each row is widened to n_probes + trunc(n_probes · f) lists, drawn from the
// batch's probed set: its n_probes nearest members first, then further members.
// When n_probes ≥ the centroid count every centroid is probed and greedy
// widening is off; a negative or NaN factor widens nothing. A centroid at NaN
// distance (NaN in the query or the centroid) is chosen only after every
// centroid at a number distance.
// Throws std::invalid_argument "No query embeddings provided." for an empty
// batch, std::runtime_error "Unsupported distance metric." for a metric
// outside 0–2, and CodebookView's std::invalid_argument when the first matrix
// holds fewer than id × dimension values.
ProbeSelection SelectProbes(const EmbeddingMatrix& queries,
                            const std::vector<CentroidMatrix>& coarse_quantizer, uint64_t n_probes,
                            DistanceMetric metric, float greedy_factor);

}  // namespace zorvex::internal

#endif  // ZORVEX_COMPUTE_PROBE_SELECTION_H_
