// Exact evaluation of a filter against item metadata documents, as post-filtering applies it to
// every retrieved candidate. Pure functions, safe on any thread; evaluation failures (unknown
// operators or $type names, bad patterns) are logged at CRITICAL and thrown as
// std::invalid_argument, and abandon the whole evaluation.
#ifndef ZORVEX_FILTER_FILTER_MATCH_H_
#define ZORVEX_FILTER_FILTER_MATCH_H_

#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

namespace zorvex::internal {

// Whether `doc` satisfies `filter` (canonical, or any filter object). A missing field or a JSON
// null satisfies only "$nin" and {"$exists": false}.
bool MatchesFilter(const nlohmann::json& filter, const nlohmann::json& doc);

// Whether a field entry with condition `condition` holds for a document lacking the field (or
// holding null there): only when the first operator is "$nin" or the condition is exactly
// {"$exists": false}.
bool HoldsForMissingValue(const nlohmann::json& condition);

// Ascending indices of the documents that satisfy `filter`; runs ValidateFilter first when
// `validate` is set.
std::vector<int32_t> FilterItems(const std::vector<nlohmann::json>& docs,
                                 const nlohmann::json& filter, bool validate);

}  // namespace zorvex::internal

#endif  // ZORVEX_FILTER_FILTER_MATCH_H_
