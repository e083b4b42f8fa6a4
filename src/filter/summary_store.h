// SummaryStore and the evaluation of a filter against per-centroid summaries, which decides which
// coarse lists a query may skip. The evaluation is conservative: a centroid is dropped only when
// its summaries prove that none of its items can match. A centroid with no summary under a field
// is one whose items all lack it: it survives exactly the conditions a missing field satisfies
// ("$exists": false, a first operator "$nin") and negations. Pure functions, safe on any thread.
#ifndef ZORVEX_FILTER_SUMMARY_STORE_H_
#define ZORVEX_FILTER_SUMMARY_STORE_H_

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "filter/centroid_summary.h"

namespace zorvex::internal {

struct SummaryStore {
  std::map<std::string, CentroidSummaryMap> fields;  // byte-wise path order
  std::vector<uint32_t> centroids;                   // the centroids evaluated, ascending

  // A store over `fields` whose centroid list holds every centroid under any field and every
  // number below `listed_below` (the list count, so that lists whose items lack every filtered
  // field are evaluated too).
  static SummaryStore FromFields(std::map<std::string, CentroidSummaryMap> fields,
                                 uint32_t listed_below = 0);
};

// The distinct field paths a canonical filter reads outside "$not" and "$nor", ascending.
std::vector<std::string> CollectFilterFields(const nlohmann::json& filter);

// Whether centroid `centroid` may hold an item matching `filter`. A non-array "$in" operand that
// reaches a summary is logged at CRITICAL and thrown as std::invalid_argument
// "$in/$nin requires an array".
bool MatchesCentroid(const SummaryStore& store, const nlohmann::json& filter, uint32_t centroid);

// The store's centroids that may match, ascending; runs ValidateFilter first when `validate`.
std::vector<uint32_t> FilterCentroids(const SummaryStore& store, const nlohmann::json& filter,
                                      bool validate);

}  // namespace zorvex::internal

#endif  // ZORVEX_FILTER_SUMMARY_STORE_H_
