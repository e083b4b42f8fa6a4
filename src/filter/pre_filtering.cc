/*
 * Narrows a query to the centroids whose stored per-field summaries can satisfy the filter. With
 * no filter, no filter fields or no stored metadata, every centroid is kept. Otherwise the
 * summaries are loaded for the filter's field paths and evaluated, and ids at or beyond the
 * centroid count are dropped. Each coarse matrix is then cut down to the surviving rows. Any
 * exception after filter parsing is logged at CRITICAL and rethrown as std::runtime_error with an
 * "Error while pre-filtering: " prefix.
 */
#include "filter/pre_filtering.h"

#include <algorithm>
#include <stdexcept>

#include "base/logger.h"
#include "filter/filter_language.h"
#include "filter/summary_store.h"

namespace zorvex::internal {
namespace {

// The centroid count is the id field of the first coarse matrix, or 0 when there is none.
int32_t CentroidCount(const FilterContext& context) {
  const auto& coarse = context.coarse_centroids();
  return coarse.empty() ? 0 : coarse.front().id;
}

// Ids 0 to count - 1 with both matrix sets passed through unchanged; a count of 0 or less gives no
// ids.
PreFilterResult KeepAll(const FilterContext& context, int32_t count) {
  PreFilterResult result;
  for (int32_t c = 0; c < count; ++c) result.centroid_ids.push_back(c);
  result.coarse_centroids = context.coarse_centroids();
  result.auxiliary_matrices = context.auxiliary_matrices();
  return result;
}

// `source` restricted to the rows at `kept`, in that order. Numbers beyond the matrix are skipped
// and `id` counts the rows actually copied, so the result never claims rows it does not hold.
CentroidMatrix SelectRows(const CentroidMatrix& source, const std::vector<int32_t>& kept) {
  if (source.n_cols == 0) {
    throw std::invalid_argument("Data size must be a multiple of the number of columns");
  }
  // Rows are bounded both by n_rows and by the rows the data actually holds, so a short buffer
  // cannot be read past its end.
  const uint64_t available = std::min<uint64_t>(source.n_rows, source.data.size() / source.n_cols);
  CentroidMatrix result;
  result.n_cols = source.n_cols;
  for (int32_t c : kept) {
    const uint64_t row = static_cast<uint64_t>(c);
    // Ids at or beyond the matrix's own id field are skipped too.
    if (c >= source.id || row >= available) continue;
    result.data.insert(result.data.end(), source.Row(row), source.Row(row) + source.n_cols);
    ++result.n_rows;
  }
  result.id = static_cast<int32_t>(result.n_rows);
  return result;
}

}  // namespace

PreFilterResult PreFiltering(FilterContext& context, const std::string& filter_text) {
  Logger& logger = Logger::CurrentLogger();
  logger.Info("PreFiltering");
  // ParseFilter runs outside the try block, so its errors propagate without the prefix.
  const nlohmann::json filter = ParseFilter(filter_text);
  const int32_t count = CentroidCount(context);
  if (filter.is_null() || (filter.is_structured() && filter.empty())) {
    logger.Info("No filters, returning all " + std::to_string(count) + " centroids");
    return KeepAll(context, count);
  }
  try {
    const std::vector<std::string> paths = CollectFilterFields(filter);
    std::vector<Blob> blobs;
    // A filter with no field paths loads nothing and so keeps every centroid.
    if (!paths.empty()) blobs = context.LoadCentroidMetadata(paths);
    if (blobs.empty()) {
      logger.Info("Client metadata buffers are empty, returning all " + std::to_string(count) +
                  " centroids");
      return KeepAll(context, count);
    }
    const SummaryStore store = SummaryStore::FromFields(ReadFieldSummaries(paths, blobs),
                                                        static_cast<uint32_t>(std::max(count, 0)));
    PreFilterResult result;
    // Summaries only widen, so after retraining into fewer lists they may still name centroids
    // that no longer exist; those cannot be probed.
    for (uint32_t c : FilterCentroids(store, filter, true)) {
      if (c < static_cast<uint32_t>(count)) result.centroid_ids.push_back(static_cast<int32_t>(c));
    }
    for (const CentroidMatrix& matrix : context.coarse_centroids()) {
      result.coarse_centroids.push_back(SelectRows(matrix, result.centroid_ids));
    }
    result.auxiliary_matrices = context.auxiliary_matrices();
    return result;
  } catch (const std::exception& e) {
    const std::string message = std::string("Error while pre-filtering: ") + e.what();
    logger.Critical(message);
    throw std::runtime_error(message);
  }
}

}  // namespace zorvex::internal
