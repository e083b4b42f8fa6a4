// PreFiltering: narrows a trained query to the centroids whose stored summaries show they may hold
// a match, before any list is fetched. Reads only the summary blobs of the fields the filter names
// (one batched load) and never writes.
#ifndef ZORVEX_FILTER_PRE_FILTERING_H_
#define ZORVEX_FILTER_PRE_FILTERING_H_

#include <cstdint>
#include <string>
#include <vector>

#include "compute/centroid_matrix.h"
#include "filter/filter_context.h"

namespace zorvex::internal {

struct PreFilterResult {
  std::vector<int32_t> centroid_ids;  // kept centroid numbers, ascending
  // The coarse quantizer restricted to the kept centroids: row r is centroid centroid_ids[r].
  std::vector<CentroidMatrix> coarse_centroids;
  std::vector<CentroidMatrix> auxiliary_matrices;  // unchanged copy
};

// Filter text errors propagate from ParseFilter unchanged. Any later failure is logged at CRITICAL
// and thrown as std::runtime_error "Error while pre-filtering: " + detail. Without a filter, or
// when the filter names no field outside "$not"/"$nor", every centroid is kept.
PreFilterResult PreFiltering(FilterContext& context, const std::string& filter_text);

}  // namespace zorvex::internal

#endif  // ZORVEX_FILTER_PRE_FILTERING_H_
