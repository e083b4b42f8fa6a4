#include "compute/top_k_search.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "compute/distance_matrix.h"
#include "compute/vector_kernels.h"

namespace zorvex::internal {
namespace {

struct HeapEntry {
  float distance;
  uint32_t index;  // candidate index; strings are copied only for the final rows
};

// Everything a thread needs to rank one query; the heap is reused across queries.
struct RankContext {
  const CandidateLists& candidates;
  const EmbeddingMatrix& vectors;
  const ProbeSelection& selection;
  const EmbeddingMatrix& queries;
  uint64_t k;
  bool want_metadata;
  QueryResults& out;

  // Lexicographic (distance, id, metadata): the heap's order and the rows'.
  bool EntryLess(const HeapEntry& a, const HeapEntry& b) const {
    if (DistanceLess(a.distance, b.distance)) return true;
    if (DistanceLess(b.distance, a.distance)) return false;
    const std::string& ia = candidates.ids[a.index];
    const std::string& ib = candidates.ids[b.index];
    if (ia != ib) return ia < ib;
    return candidates.metadata[a.index] < candidates.metadata[b.index];
  }

  template <typename Distance>
  void Rank(uint64_t q, Distance distance, std::vector<HeapEntry>& heap) const {
    const auto less = [this](const HeapEntry& a, const HeapEntry& b) { return EntryLess(a, b); };
    const float* query = queries.Row(q);
    const uint64_t dim = vectors.dimension;
    const uint64_t width = selection.probe_matrix.width;
    const int32_t* row = selection.probe_matrix.values.data() + q * width;
    const std::vector<std::string>& ids = candidates.ids;
    const std::vector<uint64_t>& offsets = candidates.list_offsets;
    heap.clear();
    for (uint64_t j = 0; j < width; ++j) {
      const uint64_t p = static_cast<uint64_t>(row[j]);
      for (uint64_t i = offsets[p]; i < offsets[p + 1]; ++i) {
        if (ids[i].empty()) continue;  // deleted after it was listed
        const float d = distance(query, vectors.Row(i), dim);
        if (heap.size() < k) {
          heap.push_back({d, static_cast<uint32_t>(i)});
          std::push_heap(heap.begin(), heap.end(), less);
        } else if (DistanceLess(d, heap.front().distance)) {
          std::pop_heap(heap.begin(), heap.end(), less);
          heap.back() = {d, static_cast<uint32_t>(i)};
          std::push_heap(heap.begin(), heap.end(), less);
        }
      }
    }
    std::sort_heap(heap.begin(), heap.end(), less);
    const uint64_t base = q * k;
    if (want_metadata) out.result_metadata[q].resize(k);
    for (uint64_t s = 0; s < heap.size(); ++s) {
      out.distances[base + s] = heap[s].distance;
      out.result_ids[base + s] = ids[heap[s].index];
      if (want_metadata) out.result_metadata[q][s] = candidates.metadata[heap[s].index];
    }
    out.counts[q] = static_cast<int32_t>(heap.size());
  }
};

// Rejects inputs that would make ranking read outside the candidates.
void CheckShapes(const CandidateLists& candidates, const ProbeSelection& selection,
                 const EmbeddingMatrix& queries) {
  if (candidates.metadata.size() != candidates.ids.size()) {
    throw std::invalid_argument("Matching IDs and metadata have different sizes");
  }
  if (queries.n_vectors != selection.n_queries) {
    throw std::invalid_argument("Probe selection and query embeddings have different query counts");
  }
  const Int32Matrix& matrix = selection.probe_matrix;
  if (matrix.rows != selection.n_queries || matrix.values.size() != matrix.rows * matrix.width) {
    throw std::invalid_argument("Probe matrix does not match the query count");
  }
  const std::vector<uint64_t>& offsets = candidates.list_offsets;
  for (uint64_t p = 0; p < offsets.size(); ++p) {
    if (offsets[p] > candidates.ids.size() || (p > 0 && offsets[p] < offsets[p - 1])) {
      throw std::out_of_range("List offsets are outside the candidates");
    }
  }
  const uint64_t n_lists = offsets.empty() ? 0 : offsets.size() - 1;
  for (int32_t p : matrix.values) {
    if (p < 0 || static_cast<uint64_t>(p) >= n_lists) {
      throw std::out_of_range("Probe position is outside the list offsets");
    }
  }
}

}  // namespace

QueryResults TopKSearch(const CandidateLists& candidates, const EmbeddingMatrix& candidate_vectors,
                        const ProbeSelection& selection, const EmbeddingMatrix& queries,
                        uint32_t top_k, DistanceMetric metric, const std::vector<int32_t>& include) {
  QueryResults out;
  out.n_queries = selection.n_queries;
  out.counts.assign(out.n_queries, 0);
  out.caller_lists.resize(out.n_queries);
  out.result_metadata.resize(out.n_queries);
  if (candidates.ids.empty() || selection.n_queries == 0 || queries.n_vectors == 0) return out;

  const uint64_t k = std::min<uint64_t>(top_k, candidates.ids.size());
  RequireSupportedMetric(metric);
  const bool want_metadata =
      std::find(include.begin(), include.end(), kIncludeMetadata) != include.end();
  if (candidates.ids.size() != candidate_vectors.n_vectors) {
    throw std::invalid_argument("Matching IDs and embeddings have different sizes");
  }
  if (queries.dimension != candidate_vectors.dimension) {
    throw std::invalid_argument("Query embedding dimension does not match item embedding");
  }
  CheckShapes(candidates, selection, queries);

  out.k = k;
  out.result_ids.resize(out.n_queries * k);
  out.distances.assign(out.n_queries * k, 0.0f);
  const RankContext context{candidates, candidate_vectors, selection, queries, k, want_metadata, out};

  std::exception_ptr error;
#pragma omp parallel
  {
    std::vector<HeapEntry> heap;
#pragma omp for schedule(dynamic, 1)
    for (int64_t q = 0; q < static_cast<int64_t>(out.n_queries); ++q) {
      try {
        heap.reserve(k);
        // Lambdas, not function pointers, so each kernel inlines into its loop.
        if (metric == DistanceMetric::Cosine) {
          context.Rank(
              q, [](const float* a, const float* b, uint64_t n) { return CosineDistance(a, b, n); },
              heap);
        } else {
          context.Rank(
              q, [](const float* a, const float* b, uint64_t n) { return SquaredL2(a, b, n); },
              heap);
        }
      } catch (...) {
#pragma omp critical(zv_top_k_error)
        if (!error) error = std::current_exception();
      }
    }
  }
  if (error) std::rethrow_exception(error);

  // Ranking used squared distances; only the kept Euclidean entries need roots.
  if (metric == DistanceMetric::Euclidean) {
    for (uint64_t q = 0; q < out.n_queries; ++q) {
      float* row = out.distances.data() + q * k;
      for (int32_t s = 0; s < out.counts[q]; ++s) row[s] = std::sqrt(row[s]);
    }
  }
  return out;
}

}  // namespace zorvex::internal
