/*
 * Ranks, for each query, the candidates of its probed lists by exact distance and keeps the k best
 * in a bounded max-heap. Both TopKSearch overloads check their input and reduce it to one
 * CandidateList per probe position, then call Rank. Rank sizes the output, groups consecutive
 * queries with identical probe rows, and deals the groups to threads. Each thread reuses one
 * Ranker whose Rank writes only its own queries' rows of the shared QueryResults. For Euclidean,
 * ranking runs on squared distances and square roots are taken afterwards. KeepFirstOfEachId later
 * drops repeated ids from finished rows.
 */
#include "compute/top_k_search.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "compute/distance_matrix.h"
#include "compute/direct_distance.h"
#include "compute/parallel_for.h"

namespace zorvex::internal {
namespace {

using ToMany = void (*)(const float*, const float*, uint64_t, uint64_t, float*);
// Candidates scored per distance call; chunk_ holds exactly this many floats, so Offer must read
// them before the next call overwrites them.
constexpr uint64_t kChunk = 256;

// Names a candidate by list position and index rather than copying its id string.
struct HeapEntry {
  float distance;
  // Probe position and index within its list, 64 bits so that no candidate
  // count wraps it; strings are copied only for the final rows.
  uint32_t list;
  uint64_t index;
};

// Consecutive queries whose probe rows are identical: they walk the same
// candidates in the same order, so they are ranked together and share each
// candidate chunk while it is in cache (every query of an untrained index
// scans the one list that holds all items).
struct QueryGroup {
  uint64_t first;
  uint64_t count;
};

// heaps_ holds this many heaps, so no group may hold more queries than this.
constexpr uint64_t kMaxGroup = 8;

// Splits the queries into groups of identical rows, each run cut into pieces
// of at most kMaxGroup and at most its fair share of the threads.
std::vector<QueryGroup> GroupQueries(const Int32Matrix& rows, uint64_t threads) {
  const auto same_row = [&rows](uint64_t a, uint64_t b) {
    const auto row = [&rows](uint64_t q) { return rows.values.begin() + q * rows.width; };
    return std::equal(row(a), row(a) + rows.width, row(b));
  };
  std::vector<QueryGroup> groups;
  for (uint64_t first = 0; first < rows.rows;) {
    uint64_t end = first + 1;
    while (end < rows.rows && same_row(first, end)) ++end;
    const uint64_t run = end - first;
    // Example: a run of 20 identical rows with 4 threads gives min(8, ceil(20/4)) = 5, so groups
    // of 5,5,5,5; with 1 thread it is min(8, 20) = 8, so 8,8,4. A run of one row is always a group
    // of one.
    const uint64_t piece = std::min(kMaxGroup, (run + threads - 1) / threads);
    for (uint64_t q = first; q < end; q += piece) groups.push_back({q, std::min(piece, end - q)});
    first = end;
  }
  return groups;
}

// Ranks query groups on one thread; its heaps and distance buffer are reused
// from group to group.
class Ranker {
 public:
  Ranker(const std::vector<CandidateList>& lists, const ProbeSelection& selection,
         const EmbeddingMatrix& queries, uint64_t k, bool want_metadata, ToMany distances,
         QueryResults& out)
      : lists_(lists),
        selection_(selection),
        queries_(queries),
        k_(k),
        want_metadata_(want_metadata),
        distances_(distances),
        out_(out),
        heaps_(kMaxGroup),
        chunk_(kChunk) {
    // Heaps never exceed k entries, so push_back never reallocates.
    for (auto& heap : heaps_) heap.reserve(k);
  }

  // Each query walks its row left to right and every list in order, one chunk
  // of candidates at a time.
  void Rank(const QueryGroup& group) {
    const uint64_t width = selection_.probe_matrix.width;
    const int32_t* row = selection_.probe_matrix.values.data() + group.first * width;
    const uint64_t d = queries_.dimension;
    for (uint64_t g = 0; g < group.count; ++g) heaps_[g].clear();
    for (uint64_t j = 0; j < width; ++j) {
      // CheckSelection has already rejected negative or too-large positions, so this cast and
      // lookup stay in bounds.
      const auto p = static_cast<uint32_t>(row[j]);
      const CandidateList& list = lists_[p];
      for (uint64_t first = 0; first < list.count; first += kChunk) {
        const uint64_t count = std::min(kChunk, list.count - first);
        // Queries loop inside the chunk loop so that every query of the group reads this chunk's
        // vectors while they are still cached.
        for (uint64_t g = 0; g < group.count; ++g) {
          distances_(queries_.Row(group.first + g), list.vectors + first * d, count, d,
                     chunk_.data());
          Offer(p, first, count, heaps_[g]);
        }
      }
    }
    for (uint64_t g = 0; g < group.count; ++g) Emit(group.first + g, heaps_[g]);
  }

 private:
  // Lexicographic (distance, id, metadata): the heap's order and the rows'.
  bool EntryLess(const HeapEntry& a, const HeapEntry& b) const {
    if (DistanceLess(a.distance, b.distance)) return true;
    if (DistanceLess(b.distance, a.distance)) return false;
    const std::string& ia = lists_[a.list].ids[a.index];
    const std::string& ib = lists_[b.list].ids[b.index];
    if (ia != ib) return ia < ib;
    return lists_[a.list].metadata[a.index] < lists_[b.list].metadata[b.index];
  }

  // Candidates first … first + count − 1 of list p with their distances in
  // chunk_. Ids are looked at only for candidates that would enter the heap.
  void Offer(uint32_t p, uint64_t first, uint64_t count, std::vector<HeapEntry>& heap) const {
    const auto less = [this](const HeapEntry& a, const HeapEntry& b) { return EntryLess(a, b); };
    const std::string* ids = lists_[p].ids;
    for (uint64_t c = 0; c < count; ++c) {
      const float d = chunk_[c];
      const uint64_t i = first + c;
      // Until the heap is full, every live candidate enters whatever its distance.
      if (heap.size() < k_) {
        if (ids[i].empty()) continue;  // deleted after it was listed
        heap.push_back({d, p, i});
        std::push_heap(heap.begin(), heap.end(), less);
      } else if (DistanceLess(d, heap.front().distance) && !ids[i].empty()) {
        // pop_heap moves the worst entry to the back, which is overwritten in place and pushed
        // back into heap order.
        std::pop_heap(heap.begin(), heap.end(), less);
        heap.back() = {d, p, i};
        std::push_heap(heap.begin(), heap.end(), less);
      }
    }
  }

  void Emit(uint64_t q, std::vector<HeapEntry>& heap) const {
    std::sort_heap(heap.begin(), heap.end(),
                   [this](const HeapEntry& a, const HeapEntry& b) { return EntryLess(a, b); });
    const uint64_t base = q * k_;
    // Metadata is sized to k, not to the heap size, so slots past counts[q] hold "" just as the
    // ids do.
    if (want_metadata_) out_.result_metadata[q].resize(k_);
    for (uint64_t s = 0; s < heap.size(); ++s) {
      out_.distances[base + s] = heap[s].distance;
      const CandidateList& list = lists_[heap[s].list];
      out_.result_ids[base + s] = list.ids[heap[s].index];
      if (want_metadata_) out_.result_metadata[q][s] = list.metadata[heap[s].index];
    }
    out_.counts[q] = static_cast<int32_t>(heap.size());
  }

  // All fields are borrowed references and must outlive the Ranker. out_ is shared by all threads,
  // but the groups cover disjoint queries, so each thread writes different rows.
  const std::vector<CandidateList>& lists_;
  const ProbeSelection& selection_;
  const EmbeddingMatrix& queries_;
  const uint64_t k_;
  const bool want_metadata_;
  const ToMany distances_;
  QueryResults& out_;
  std::vector<std::vector<HeapEntry>> heaps_;
  std::vector<float> chunk_;
};

void CheckSelection(const ProbeSelection& selection, const EmbeddingMatrix& queries,
                    uint64_t n_lists) {
  if (queries.n_vectors != selection.n_queries) {
    throw std::invalid_argument("Probe selection and query embeddings have different query counts");
  }
  const Int32Matrix& matrix = selection.probe_matrix;
  if (matrix.rows != selection.n_queries || matrix.values.size() != matrix.rows * matrix.width) {
    throw std::invalid_argument("Probe matrix does not match the query count");
  }
  // Every probe value must lie in [0, n_lists); a negative value would otherwise wrap when cast to
  // an unsigned list index.
  for (int32_t p : matrix.values) {
    if (p < 0 || static_cast<uint64_t>(p) >= n_lists) {
      throw std::out_of_range("Probe position is outside the list offsets");
    }
  }
}

// Rejects flat candidates that would make ranking read outside them.
void CheckFlatShapes(const CandidateLists& candidates, const ProbeSelection& selection,
                     const EmbeddingMatrix& queries) {
  if (candidates.metadata.size() != candidates.ids.size()) {
    throw std::invalid_argument("Matching IDs and metadata have different sizes");
  }
  const std::vector<uint64_t>& offsets = candidates.list_offsets;
  for (uint64_t p = 0; p < offsets.size(); ++p) {
    // Offsets must be nondecreasing and never past ids.size(). For example, offsets {0,2,5} over 5
    // ids give lists of 2 and 3 candidates.
    if (offsets[p] > candidates.ids.size() || (p > 0 && offsets[p] < offsets[p - 1])) {
      throw std::out_of_range("List offsets are outside the candidates");
    }
  }
  // There is one more offset than there are lists. Empty offsets mean zero lists, so any probe
  // position is rejected.
  CheckSelection(selection, queries, offsets.empty() ? 0 : offsets.size() - 1);
}

// k stays 0 and result_ids and distances stay empty; only the per-query vectors get n_queries
// entries.
QueryResults EmptyResults(uint64_t n_queries) {
  QueryResults out;
  out.n_queries = n_queries;
  out.counts.assign(n_queries, 0);
  out.caller_lists.resize(n_queries);
  out.result_metadata.resize(n_queries);
  return out;
}

// Ranks checked candidates: total > 0 of them, at least one query.
QueryResults Rank(const std::vector<CandidateList>& lists, uint64_t total,
                  const ProbeSelection& selection, const EmbeddingMatrix& queries, uint32_t top_k,
                  DistanceMetric metric, const std::vector<int32_t>& include) {
  QueryResults out = EmptyResults(selection.n_queries);
  // total also counts deleted (empty-id) candidates, so a row can fill fewer than k slots. For
  // example, 5 ids with top_k 100 give k 5.
  const uint64_t k = std::min<uint64_t>(top_k, total);
  out.k = k;
  if (k == 0) return out;  // top_k 0: nothing to keep, and no heap top to compare with
  const bool want_metadata =
      std::find(include.begin(), include.end(), kIncludeMetadata) != include.end();
  out.result_ids.resize(out.n_queries * k);
  // Slots a query never fills keep a distance of 0 and, from the resize above, an empty id.
  out.distances.assign(out.n_queries * k, 0.0f);
  const ToMany distances = metric == DistanceMetric::Cosine ? CosineToMany : SquaredL2ToMany;
  const std::vector<QueryGroup> groups =
      GroupQueries(selection.probe_matrix, static_cast<uint64_t>(omp_get_max_threads()));

  // The lambda builds a Ranker the first time its per-thread slot is empty and reuses it for every
  // later group that slot runs.
  ParallelFor<std::unique_ptr<Ranker>>(
      groups.size(), Schedule::kDynamic, [&](uint64_t g, std::unique_ptr<Ranker>& ranker) {
        if (!ranker) {
          ranker = std::make_unique<Ranker>(lists, selection, queries, k, want_metadata,
                                            distances, out);
        }
        ranker->Rank(groups[g]);
      });

  // Ranking used squared distances; only the kept Euclidean entries need roots.
  if (metric == DistanceMetric::Euclidean) {
    for (uint64_t q = 0; q < out.n_queries; ++q) {
      float* row = out.distances.data() + q * k;
      // Only filled slots are rooted; the zero padding stays 0.
      for (int32_t s = 0; s < out.counts[q]; ++s) row[s] = std::sqrt(row[s]);
    }
  }
  return out;
}

}  // namespace

QueryResults TopKSearch(const CandidateLists& candidates, const EmbeddingMatrix& candidate_vectors,
                        const ProbeSelection& selection, const EmbeddingMatrix& queries,
                        uint32_t top_k, DistanceMetric metric,
                        const std::vector<int32_t>& include) {
  // These early returns run before the metric check, so empty input with an unsupported metric
  // returns empty rows rather than throwing.
  if (candidates.ids.empty() || selection.n_queries == 0 || queries.n_vectors == 0) {
    return EmptyResults(selection.n_queries);
  }
  RequireSupportedMetric(metric);
  if (candidates.ids.size() != candidate_vectors.n_vectors) {
    throw std::invalid_argument("Matching IDs and embeddings have different sizes");
  }
  if (queries.dimension != candidate_vectors.dimension) {
    throw std::invalid_argument("Query embedding dimension does not match item embedding");
  }
  CheckFlatShapes(candidates, selection, queries);
  const std::vector<uint64_t>& offsets = candidates.list_offsets;
  std::vector<CandidateList> lists;
  lists.reserve(offsets.size());
  // One view per pair of adjacent offsets; each view's vectors start at the row of its first
  // candidate.
  for (uint64_t p = 0; p + 1 < offsets.size(); ++p) {
    lists.push_back({candidates.ids.data() + offsets[p], candidates.metadata.data() + offsets[p],
                     candidate_vectors.Row(offsets[p]), offsets[p + 1] - offsets[p]});
  }
  return Rank(lists, candidates.ids.size(), selection, queries, top_k, metric, include);
}

QueryResults TopKSearch(const std::vector<CandidateList>& lists, const ProbeSelection& selection,
                        const EmbeddingMatrix& queries, uint32_t top_k, DistanceMetric metric,
                        const std::vector<int32_t>& include) {
  // The sum includes deleted candidates, matching the flat overload's use of ids.size().
  uint64_t total = 0;
  for (const CandidateList& list : lists) total += list.count;
  if (total == 0 || selection.n_queries == 0 || queries.n_vectors == 0) {
    return EmptyResults(selection.n_queries);
  }
  RequireSupportedMetric(metric);
  // Only the probe positions and query counts are checked here; each list's vectors are taken to
  // have queries.dimension floats.
  CheckSelection(selection, queries, lists.size());
  return Rank(lists, total, selection, queries, top_k, metric, include);
}

// Rebuilds each row at width k = min(results.k, top_k). Rows are ascending, so the first
// occurrence of an id is its nearest one. Example: row a,b,a,c with top_k 3 becomes a,b,c with
// count 3.
void KeepFirstOfEachId(QueryResults& results, uint32_t top_k) {
  const uint64_t width = results.k;
  const uint64_t k = std::min<uint64_t>(width, top_k);
  std::vector<std::string> ids(results.n_queries * k);
  std::vector<float> distances(results.n_queries * k, 0.0f);
  std::unordered_set<std::string> seen;
  for (uint64_t q = 0; q < results.n_queries; ++q) {
    // Only rows whose metadata was filled are compacted alongside the ids.
    std::vector<std::string>* metadata =
        q < results.result_metadata.size() && !results.result_metadata[q].empty()
            ? &results.result_metadata[q]
            : nullptr;
    std::vector<std::string> kept_metadata;
    seen.clear();
    uint64_t kept = 0;
    // Clamping a negative count to 0 keeps the loop bound from wrapping.
    const uint64_t count = static_cast<uint64_t>(std::max(0, results.counts[q]));
    for (uint64_t j = 0; j < count && kept < k; ++j) {
      std::string& id = results.result_ids[q * width + j];
      // The id is moved out only after insert has copied it into seen, so later duplicates still
      // match.
      if (!seen.insert(id).second) continue;
      ids[q * k + kept] = std::move(id);
      distances[q * k + kept] = results.distances[q * width + j];
      if (metadata != nullptr) kept_metadata.push_back(std::move((*metadata)[j]));
      ++kept;
    }
    results.counts[q] = static_cast<int32_t>(kept);
    if (metadata != nullptr) {
      // Pads the kept metadata to k with empty strings, matching the unfilled id slots.
      kept_metadata.resize(k);
      *metadata = std::move(kept_metadata);
    }
  }
  results.result_ids = std::move(ids);
  results.distances = std::move(distances);
  results.k = k;
}

}  // namespace zorvex::internal
