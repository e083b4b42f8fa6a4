// PostFiltering: applies a filter exactly to the decrypted metadata of a query's candidates and
// keeps the matching ones, each probed list keeping its place and shrinking to its survivors.
// A pure function of its arguments; never touches storage.
#ifndef ZORVEX_FILTER_POST_FILTERING_H_
#define ZORVEX_FILTER_POST_FILTERING_H_

#include <string>

#include "core/list_items.h"

namespace zorvex::internal {


// Without a filter the candidates come back unchanged. Empty metadata counts as {}; metadata that
// is not JSON is logged at CRITICAL and thrown as std::invalid_argument "Invalid JSON string
// provided: " + detail. Columns of unequal length give std::out_of_range "Index out of bounds
// while filtering item_ids" / "... metadata" / "... payloads".
ListItems PostFiltering(const ListItems& candidates, const std::string& filter_text);

}  // namespace zorvex::internal

#endif  // ZORVEX_FILTER_POST_FILTERING_H_
