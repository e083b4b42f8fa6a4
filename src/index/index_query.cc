// EncryptedIndex: query orchestration, trained and untrained.
#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include "compute/candidate_view.h"
#include "compute/probe_selection.h"
#include "core/list_query.h"
#include "filter/filter_language.h"
#include "filter/post_filtering.h"
#include "filter/pre_filtering.h"
#include "index/encrypted_index.h"
#include "index/index_filter_context.h"
#include "index/index_sizing.h"
#include "index/operation_guard.h"
#include "index/recall_probes.h"

namespace zorvex {

// Checks run before any list is read, in this order: empty input, that the index is current, a
// known dimension, the asked recall, the query dimension, finite values, cosine norms, and then
// the filter's syntax.
internal::QueryResults EncryptedIndex::Query(const internal::EmbeddingMatrix& queries,
                                             const QueryParams& params) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return GuardOperation("Query", telemetry_.get(), [&] {
    logger_.Info("Query");
    // Thrown before any log line, unlike the refusals below that go through refuse.
    if (queries.n_vectors == 0) throw std::invalid_argument("Query vectors cannot be empty.");
    CheckCurrent();
    const uint64_t dimension = state_.config->dimension();
    if (dimension == 0) {
      const char* message =
          "Index dimension is not set. Please upsert vectors first to auto-detect dimension.";
      logger_.Error(message);
      throw std::runtime_error(message);
    }
    // Logs the message at ERROR and throws invalid_argument, so every refusal below ends the call.
    auto refuse = [&](const std::string& message) {
      logger_.Error(message);
      throw std::invalid_argument(message);
    };
    // CheckAskedRecall's own invalid_argument is caught only so it can be logged and rethrown with
    // the same text.
    try {
      CheckAskedRecall(params.recall, params.n_probes);
    } catch (const std::invalid_argument& e) {
      refuse(e.what());
    }
    if (queries.dimension != dimension) {
      refuse("The dimension of the vectors provided (" + std::to_string(queries.dimension) +
             ") doesn't match the index configuration (" + std::to_string(dimension) + ").");
    }
    // Gives the index of the first vector holding NaN or infinity, or a value not below n_vectors
    // when all are finite. With dimension 3 and a NaN in the fifth float, it reports vector 1.
    const uint64_t bad_query = internal::FirstNonFiniteVector(queries);
    if (bad_query < queries.n_vectors) {
      refuse("The query vector at index " + std::to_string(bad_query) +
             " contains a NaN or infinite value.");
    }
    if (state_.config->metric() == DistanceMetric::Cosine) {
      const uint64_t no_norm = internal::FirstVectorWithoutNorm(queries);
      if (no_norm < queries.n_vectors) refuse(internal::NoCosineNorm("query vector", no_norm));
    }
    // A filter that does not parse fails here, before anything is read.
    const nlohmann::json filter = internal::ParseFilter(params.filters);
    // A null filter and an empty object or array both mean unfiltered, so "{}" searches without
    // filtering.
    const bool filtered = !(filter.is_null() || (filter.is_structured() && filter.empty()));

    internal::QueryResults results = QueryFollowingMap(queries, params, filtered);
    // top_k is capped at the int32 maximum before multiplying. Three queries with top_k 5 count 15
    // Query usage, whatever the rows hold.
    const uint64_t top_k = std::min<uint64_t>(params.top_k, std::numeric_limits<int32_t>::max());
    CountUsage(internal::TelemetryEventType::Query, queries.n_vectors * top_k);
    return results;
  });
}

// The probe count is recomputed on every attempt, after FollowMap, from the current list count and
// map entries. Warnings are logged on the first attempt only, so a retried query logs each one
// once. After kMaxMapAttempts stale attempts the error reaches the caller.
internal::QueryResults EncryptedIndex::QueryFollowingMap(const internal::EmbeddingMatrix& queries,
                                                         const QueryParams& params,
                                                         bool filtered) {
  for (int attempt = 1;; ++attempt) {
    try {
      // R3: the probes, the lists read and their centroids all come from one map.
      FollowMap();
      const uint64_t n_lists = state_.config->n_lists();
      uint64_t n_probes = params.n_probes;
      // When a trained index is asked for a recall, the recall table picks the probes, starting
      // from the automatic count. Any explicit n_probes is then replaced.
      if (params.recall.has_value() && state_.is_trained) {
        const RecallProbes chosen = ProbesForAskedRecall(
            state_.probe_recall, *params.recall,
            AutomaticProbeCount(params.top_k, n_lists, core_->map().Entries()), n_lists);
        if (!chosen.measured && attempt == 1) {
          logger_.Warning(
              "This index was trained before recall was measured: probing twice the automatic "
              "count. Train it again to measure recall.");
        }
        n_probes = chosen.probes;
      } else if (n_probes == 0) {
        // Zero means automatic, computed from top_k, the list count and the map's entries.
        n_probes = AutomaticProbeCount(params.top_k, n_lists, core_->map().Entries());
      }
      // For example, 40 probes asked of an index with one list become 1, with a warning.
      if (n_probes > n_lists) {
        if (attempt == 1) {
          logger_.Warning("n_probes exceeds n_lists. Capping to n_lists (" +
                          std::to_string(n_lists) + ").");
        }
        n_probes = n_lists;
      }
      return state_.is_trained ? RetrieveTrained(queries, params, n_probes, filtered)
                               : RetrieveUntrained(queries, params, filtered);
    } catch (const internal::StaleListCount&) {
      // A rebuild switched the lists while this query read them: answer from the new ones.
      if (attempt >= internal::kMaxMapAttempts) throw;
      logger_.Info("The lists were rebuilt during the query; asking again");
    }
  }
}

// Pre-filtering narrows the coarse quantizer to the centroids whose stored summaries can match.
// Probes are chosen among those centroids, and the chosen positions are mapped back to real list
// numbers before any list is read.
internal::QueryResults EncryptedIndex::RetrieveTrained(const internal::EmbeddingMatrix& queries,
                                                       const QueryParams& params,
                                                       uint64_t n_probes, bool filtered) {
  logger_.Info("RetrieveTrained");
  IndexFilterContext context(*core_, state_);
  const internal::PreFilterResult kept = internal::PreFiltering(context, params.filters);
  // The narrowed quantizer's id holds how many centroids were kept. With no matrix at all, the
  // count is 0.
  const int32_t kept_count = kept.coarse_centroids.empty() ? 0 : kept.coarse_centroids.front().id;
  logger_.Info("Pre-filtered to " + std::to_string(kept_count) + " centroids.");
  // Only IVFFLAT is served; any other type is refused before probes are selected.
  if (state_.config->index_type() != IndexType::IVFFLAT) {
    logger_.Error("Unsupported index type for quantization.");
    throw std::invalid_argument("Unsupported index type for quantization.");
  }
  // greedy becomes a float weight of 1 or 0 for the selection.
  const internal::ProbeSelection selection =
      internal::SelectProbes(queries, kept.coarse_centroids, n_probes, state_.config->metric(),
                             params.greedy ? 1.0f : 0.0f);
  // The selection numbers the kept centroids; the lists are the real ones.
  std::vector<uint32_t> lists;
  lists.reserve(selection.probed.size());
  for (uint32_t position : selection.probed) {
    // Positions index kept.centroid_ids: with kept ids {0, 3}, position 1 probes list 3. A
    // position past the end is an error, not a read.
    if (position >= kept.centroid_ids.size()) {
      const std::string message = "Invalid filtered centroid index: " + std::to_string(position) +
                                  " (mapping size: " + std::to_string(kept.centroid_ids.size()) +
                                  ")";
      logger_.Error(message);
      throw std::out_of_range(message);
    }
    lists.push_back(static_cast<uint32_t>(kept.centroid_ids[position]));
  }
  return Rank(internal::QueryListViews(*core_, lists), selection, queries, params, filtered);
}

// Untrained, the index has one list, so every query probes list 0. The probe matrix is one column
// of zeros with n_vectors rows, and the auxiliary matrix copies it.
internal::QueryResults EncryptedIndex::RetrieveUntrained(const internal::EmbeddingMatrix& queries,
                                                         const QueryParams& params,
                                                         bool filtered) {
  logger_.Info("RetrieveUntrained");
  // Every query scans list 0, which holds every item.
  internal::ProbeSelection selection;
  selection.n_queries = queries.n_vectors;
  selection.probed = {0};
  selection.probe_matrix = {queries.n_vectors, 1, std::vector<int32_t>(queries.n_vectors, 0)};
  selection.auxiliary_matrix = selection.probe_matrix;
  const internal::ListViews candidates = internal::QueryListViews(*core_, {0});
  // QueryLists has just loaded the counter map.
  const std::vector<uint32_t>& counters = core_->counter_map();
  // The counters summed over every list give the stored entry count, which is compared with the
  // warning threshold.
  if (std::accumulate(counters.begin(), counters.end(), uint64_t{0}) >
      kUntrainedQueryWarningEntries) {
    logger_.Warning("Warning: querying untrained index with more than " +
                    std::to_string(kUntrainedQueryWarningEntries) + " indexed vectors.\n" +
                    "Queries may be slow; consider calling `TrainIndex()` to speed up queries.");
  }
  return Rank(candidates, selection, queries, params, filtered);
}

// Ranks the probed candidates, with the filter or without it, then removes repeats of an id from
// each row.
internal::QueryResults EncryptedIndex::Rank(const internal::ListViews& candidates,
                                            const internal::ProbeSelection& selection,
                                            const internal::EmbeddingMatrix& queries,
                                            const QueryParams& params, bool filtered) {
  // top_k saturates at the uint32 maximum. The width then adds the repeats: top_k 10 with 3
  // repeated candidates ranks 13 per row, and KeepFirstOfEachId is then given 10.
  const uint32_t top_k = static_cast<uint32_t>(
      std::min<uint64_t>(params.top_k, std::numeric_limits<uint32_t>::max()));
  // An item met in two probed lists takes at most one place in a row: ranked
  // with room for every repeat, then each row keeps its nearest entry per id.
  const uint32_t width = static_cast<uint32_t>(std::min<uint64_t>(
      uint64_t{top_k} + candidates.repeated, std::numeric_limits<uint32_t>::max()));
  const DistanceMetric metric = state_.config->metric();
  internal::QueryResults results;
  if (!filtered) {
    // Without a filter the candidates are ranked where they are, cached lists in place.
    results = internal::TopKSearch(internal::CandidatesOf(candidates), selection, queries, width,
                                   metric, params.include);
  } else {
    // The filtered path flattens the views into one item list, keeps only the items whose metadata
    // matches, and ranks those with their own vectors.
    const internal::ListItems kept =
        internal::PostFiltering(internal::Flatten(candidates), params.filters);
    results = internal::TopKSearch(internal::CandidatesOf(kept), internal::CandidateVectors(kept),
                                   selection, queries, width, metric, params.include);
  }
  // Without repeats no id can appear twice in a row, so this pass is skipped.
  if (candidates.repeated > 0) internal::KeepFirstOfEachId(results, top_k);
  return results;
}

}  // namespace zorvex
