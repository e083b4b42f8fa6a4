/*
 * Measures, for each probe count p, what fraction of sampled queries' exact nearest neighbours lie
 * in the query's p nearest coarse lists, and turns that curve into the probe count a wanted recall
 * needs. ReferencePositions picks the vectors searched exactly, and the queries are drawn from
 * them. Rounds of queries are scanned block by block against the reference, with one NearestK per
 * query keeping its k nearest. AssignCodes then files the neighbours into lists, and SelectProbes
 * ranks every centroid for each query. A cumulative count of the rank at which each neighbour's
 * list appears gives the curve.
 */
#include "compute/probe_recall.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <random>
#include <utility>

#include "compute/code_assignment.h"
#include "compute/distance_matrix.h"
#include "compute/probe_selection.h"

namespace zorvex::internal {
namespace {

// The time box is checked only between rounds, and one round's distance matrix holds at most
// kReferenceBlock × 32 floats.
constexpr uint64_t kQueriesPerRound = 32;
// Reference rows per distance product; a sampled reference gathers just this many rows at a time,
// which bounds the scratch buffer.
constexpr uint64_t kReferenceBlock = 4096;
// Stored recall values are floats; an asked recall equal to a measured one
// must still match it.
constexpr double kRecallSlack = 1e-6;

// Vector positions in `vectors`: all of them in order, or a sorted uniform
// sample of `limit` when there are more.
std::vector<uint64_t> ReferencePositions(uint64_t n, uint64_t limit, std::mt19937_64& random) {
  std::vector<uint64_t> positions(n);
  std::iota(positions.begin(), positions.end(), uint64_t{0});
  if (n <= limit) return positions;
  // Partial Fisher–Yates shuffle: step i swaps a uniformly chosen position from the unpicked tail
  // into slot i, so the first `limit` slots are a uniform sample without repeats.
  for (uint64_t i = 0; i < limit; ++i) {
    std::uniform_int_distribution<uint64_t> pick(i, n - 1);
    std::swap(positions[i], positions[pick(random)]);
  }
  positions.resize(limit);
  // Ascending order makes later gathers walk `vectors` forward.
  std::sort(positions.begin(), positions.end());
  return positions;
}

// The given vectors' rows, one after another, as one buffer.
std::vector<float> Gather(const EmbeddingMatrix& vectors, const uint64_t* positions,
                          uint64_t count) {
  std::vector<float> out(count * vectors.dimension);
  for (uint64_t i = 0; i < count; ++i) {
    std::copy_n(vectors.Row(positions[i]), vectors.dimension, out.data() + i * vectors.dimension);
  }
  return out;
}

// Keeps the k nearest (distance, reference position) pairs seen, as a max-heap.
class NearestK {
 public:
  explicit NearestK(uint64_t k) : k_(k) {}

  void Offer(float distance, uint64_t position) {
    if (heap_.size() == k_) {
      // The front is the farthest pair kept; a newcomer replaces it only when strictly nearer, so
      // on a tie the earlier pair stays.
      if (!DistanceLess(distance, heap_.front().first)) return;
      std::pop_heap(heap_.begin(), heap_.end(), Less);
      heap_.pop_back();
    }
    heap_.emplace_back(distance, position);
    std::push_heap(heap_.begin(), heap_.end(), Less);
  }
  const std::vector<std::pair<float, uint64_t>>& items() const { return heap_; }

 private:
  // Orders by distance alone, so under the heap algorithms the front holds the largest kept
  // distance.
  static bool Less(const std::pair<float, uint64_t>& a, const std::pair<float, uint64_t>& b) {
    return DistanceLess(a.first, b.first);
  }
  uint64_t k_;
  std::vector<std::pair<float, uint64_t>> heap_;
};

}  // namespace

ProbeRecall MeasureProbeRecall(const EmbeddingMatrix& vectors,
                               const std::vector<CentroidMatrix>& coarse_quantizer,
                               DistanceMetric metric, const ProbeRecallParams& params) {
  RequireSupportedMetric(metric);
  ProbeRecall result;
  const uint64_t d = vectors.dimension;
  // Any of these gives an empty curve with zero counts; two vectors are needed so a query has a
  // neighbour besides itself.
  if (vectors.n_vectors < 2 || d == 0 || coarse_quantizer.empty() ||
      coarse_quantizer.front().id <= 0 || params.k == 0 || params.max_queries == 0) {
    return result;
  }
  const uint64_t n_lists = static_cast<uint64_t>(coarse_quantizer.front().id);
  CodebookView(coarse_quantizer.front(), d);  // refuses a short matrix before any work

  std::mt19937_64 random(params.seed);
  const std::vector<uint64_t> reference =
      ReferencePositions(vectors.n_vectors, std::max<uint64_t>(params.max_reference, 2), random);
  const uint64_t n_ref = reference.size();
  // Unsampled, reference index j is vector position j, so a block can be read in place.
  const bool whole = n_ref == vectors.n_vectors;
  // The query itself is skipped, leaving n_ref − 1 candidates; e.g. k = 10 with n_ref = 5 gives k
  // = 4, so every NearestK fills to exactly k.
  const uint64_t k = std::min(params.k, n_ref - 1);

  // Queries: distinct reference members, as indices into `reference`.
  std::vector<uint64_t> query_refs(n_ref);
  std::iota(query_refs.begin(), query_refs.end(), uint64_t{0});
  std::shuffle(query_refs.begin(), query_refs.end(), random);
  query_refs.resize(std::min(params.max_queries, n_ref));
  std::vector<uint64_t> query_positions(query_refs.size());
  for (size_t q = 0; q < query_refs.size(); ++q) query_positions[q] = reference[query_refs[q]];
  const std::vector<float> query_data =
      Gather(vectors, query_positions.data(), query_positions.size());

  // Exact top-k of each query, in rounds so that the time box can end it.
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint64_t> neighbours;  // reference positions, k per measured query
  DistanceMatrix form;
  arma::fmat dist;
  std::vector<float> block_scratch;
  uint64_t measured = 0;
  while (measured < query_refs.size()) {
    // The clock is read only after a round, so one round is always measured, even with max_seconds
    // 0.
    if (measured > 0 && std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                                .count() >= params.max_seconds) {
      break;
    }
    const uint64_t count = std::min(kQueriesPerRound, query_refs.size() - measured);
    const arma::fmat queries = ConstView(query_data.data() + measured * d, d, count);
    std::vector<NearestK> nearest(count, NearestK(k));
    for (uint64_t first = 0; first < n_ref; first += kReferenceBlock) {
      const uint64_t size = std::min(kReferenceBlock, n_ref - first);
      if (!whole) block_scratch = Gather(vectors, reference.data() + first, size);
      const float* block = whole ? vectors.Row(first) : block_scratch.data();
      const arma::fmat block_view = ConstView(block, d, size);
      form.Prepare(metric, block_view);
      form.Compute(queries, dist);  // size × count
      for (uint64_t q = 0; q < count; ++q) {
        // Both sides are reference indices, so only the query's own entry is dropped, not an equal
        // vector stored elsewhere.
        const uint64_t own = query_refs[measured + q];
        const float* column = dist.colptr(q);
        for (uint64_t j = 0; j < size; ++j) {
          if (first + j != own) nearest[q].Offer(column[j], first + j);
        }
      }
    }
    for (const NearestK& found : nearest) {
      // Heap order, not nearest first; only list membership matters. Each query adds exactly k
      // positions, so query q's neighbours are entries q·k to q·k + k − 1.
      for (const auto& [distance, ref] : found.items()) neighbours.push_back(reference[ref]);
    }
    measured += count;
  }

  // Which list holds each neighbour, and how far down its query's ranking.
  const std::vector<float> neighbour_data = Gather(vectors, neighbours.data(), neighbours.size());
  const CodeAssignment filed = AssignCodes({neighbours.size(), d, neighbour_data.data()},
                                           coarse_quantizer, metric);
  // With n_probes = n_lists and no widening, every centroid is probed and each row ranks them all,
  // nearest first.
  const ProbeSelection ranking = SelectProbes({measured, d, query_data.data()}, coarse_quantizer,
                                              n_lists, metric, 0.0f);
  std::vector<uint64_t> found_at(n_lists + 1, 0);  // neighbours first found at p probes
  std::vector<uint64_t> rank_of(n_lists);
  for (uint64_t q = 0; q < measured; ++q) {
    const int32_t* row = ranking.probe_matrix.values.data() + q * ranking.probe_matrix.width;
    for (uint64_t r = 0; r < ranking.probe_matrix.width; ++r) {
      // Row entries are positions in `probed`; looking them up there turns each one into a
      // centroid index, and rank 0 is the nearest list.
      rank_of[ranking.probed[static_cast<uint64_t>(row[r])]] = r;
    }
    // A neighbour in the list ranked r is first found with r + 1 probes.
    for (uint64_t j = 0; j < k; ++j) ++found_at[rank_of[filed.codes[q * k + j]] + 1];
  }
  const double total = static_cast<double>(measured * k);
  uint64_t found = 0;
  for (uint64_t p = 1; p <= n_lists; ++p) {
    found += found_at[p];
    // For example, 32 queries at k = 10 give a total of 320, and 160 neighbours found by p = 1
    // make recall[0] = 0.5.
    result.recall.push_back(static_cast<float>(static_cast<double>(found) / total));
    // The curve stops at its first full recall, so it ends at 1.0 and can be shorter than n_lists.
    if (found == measured * k) break;
  }
  result.queries = measured;
  result.reference = n_ref;
  return result;
}

std::optional<uint64_t> ProbesForRecall(const std::vector<float>& curve, double recall) {
  for (size_t p = 0; p < curve.size(); ++p) {
    // For the curve {0.5, 0.9, …}, an asked 0.9000001 still gives 2 probes: 0.9f lies just under
    // 0.9, but adding 1e-6 reaches it.
    if (static_cast<double>(curve[p]) + kRecallSlack >= recall) return p + 1;
  }
  return std::nullopt;
}

}  // namespace zorvex::internal
