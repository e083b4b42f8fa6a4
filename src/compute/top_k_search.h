// TopKSearch: exact ranking of the candidates fetched for a query batch, keeping
// the k nearest per query. Pure function of its arguments. A single query runs
// on the calling thread; several are dealt out dynamically to the OpenMP
// threads, and consecutive queries with identical probe rows travel together (a
// few per thread) so they read each candidate chunk from cache rather than
// memory.
#ifndef ZORVEX_COMPUTE_TOP_K_SEARCH_H_
#define ZORVEX_COMPUTE_TOP_K_SEARCH_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/distance_metric.h"
#include "compute/embedding_matrix.h"
#include "compute/probe_selection.h"

namespace zorvex::internal {

// The candidates to rank, borrowed from the decrypted items of the probed
// lists (the ids, list offsets and metadata of the core's ListItems, as
// CandidatesOf in compute/candidate_view.h lends them); the
// referenced vectors must outlive the call. Candidates are grouped list by list
// in `probed` order: list position p holds indices [list_offsets[p],
// list_offsets[p + 1]) of `ids` and `metadata`. An empty id marks an item
// deleted after it was listed; such a candidate is never ranked.
struct CandidateLists {
  const std::vector<std::string>& ids;
  const std::vector<uint64_t>& list_offsets;  // probed.size() + 1 entries
  const std::vector<std::string>& metadata;   // one per id, "" when absent
};

// The candidates of one probed list, borrowed where they lie (a list cached by
// the core, or a span of flat candidates): `count` ids, metadata texts and
// vectors of the search's dimension, vector after vector.
struct CandidateList {
  const std::string* ids;
  const std::string* metadata;
  const float* vectors;  // size count * dimension
  uint64_t count;
};

struct QueryResults {
  uint64_t n_queries = 0;
  uint64_t k = 0;
  std::vector<std::string> result_ids;  // n_queries * k, row-major; "" past counts[q]
  std::vector<float> distances;         // n_queries * k, row-major; 0 past counts[q]
  std::vector<int32_t> counts;          // filled leading entries of each row
  // One list per query that ranking leaves empty for the caller to fill.
  std::vector<std::vector<std::string>> caller_lists;
  // Per query, k metadata texts parallel to the row when metadata was
  // requested; otherwise every list is empty.
  std::vector<std::vector<std::string>> result_metadata;
};

// Include code that requests metadata in the results.
inline constexpr int32_t kIncludeMetadata = 1;

// Ranks, for each query q, the candidates of the lists its probe_matrix row
// names (left to right, each list in order) by the metric's direct distance:
// Euclidean √Σ(q−x)², SquaredEuclidean Σ(q−x)², Cosine 1 − cos (exactly 1 when
// either vector is zero). k = min(top_k, number of ids). Each row is ascending
// by (distance, id, metadata); a candidate at the same distance as the current
// k-th entry does not displace it, so among equal distances at the cut the
// earlier-scanned candidate stays. A NaN distance (NaN in the query or the
// candidate) ranks after every number: it is kept only while fewer than k
// candidates with a number distance have been seen, and then shows as NaN.
//
// Returns k = 0 and zero counts when there are no ids, no queries in the
// selection or no query vectors. Throws std::runtime_error "Unsupported
// distance metric."; std::invalid_argument "Matching IDs and embeddings have
// different sizes", "Query embedding dimension does not match item embedding",
// "Matching IDs and metadata have different sizes", "Probe selection and query
// embeddings have different query counts", "Probe matrix does not match the
// query count"; std::out_of_range "Probe position is outside the list offsets"
// or "List offsets are outside the candidates". Nothing is returned on a throw.
QueryResults TopKSearch(const CandidateLists& candidates, const EmbeddingMatrix& candidate_vectors,
                        const ProbeSelection& selection, const EmbeddingMatrix& queries,
                        uint32_t top_k, DistanceMetric metric, const std::vector<int32_t>& include);

// The same ranking over candidates borrowed list by list: lists[p] holds the
// candidates of probe position p, each vector of queries.dimension floats.
// Fails as above, with "Probe position is outside the list offsets" for a
// probe position that has no list.
QueryResults TopKSearch(const std::vector<CandidateList>& lists, const ProbeSelection& selection,
                        const EmbeddingMatrix& queries, uint32_t top_k, DistanceMetric metric,
                        const std::vector<int32_t>& include);

// Keeps in every row the first (nearest) entry of each id and at most `top_k`
// entries; k becomes min(k, top_k). For candidates that hold an item more than
// once: ranked with top_k widened by the number of repeats, the rows then hold
// the same items as a ranking of each item once.
void KeepFirstOfEachId(QueryResults& results, uint32_t top_k);

}  // namespace zorvex::internal

#endif  // ZORVEX_COMPUTE_TOP_K_SEARCH_H_
