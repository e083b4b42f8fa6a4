// QueryLists: every live item of a set of probed lists, decrypted, for query
// ranking and training. Lists that have not changed since they were cached
// come from the core's list cache, read in place; the others are fetched: their
// list tokens come from the token cache or are derived, their entries fetched
// and unmasked into item keys, and the records fetched, decrypted and decoded
// in chunks, each record once however many entries point to it.
//
// The result holds only items whose record exists (entries of deleted items
// are skipped); each list holds an item at most once, and the flat form holds
// each item at most once, at its first occurrence in probe order. With the cache on, the change log is read first so that no cached
// list serves an item changed through another index object. Runs on the
// calling thread, decryption on the OpenMP threads; the caches have no lock,
// so one query per core at a time.
#ifndef ZORVEX_CORE_LIST_QUERY_H_
#define ZORVEX_CORE_LIST_QUERY_H_

#include <cstdint>
#include <vector>

#include "core/counter_map.h"
#include "core/index_core.h"
#include "core/list_items.h"

namespace zorvex::internal {

// Where a query's time went, in seconds (for benchmarks).
struct QueryListsProfile {
  double tokens = 0;        // list-token derivation
  double entry_fetch = 0;   // the index-store round trip for the list entries
  double unmask = 0;        // unmasking and de-duplicating item keys
  double record_fetch = 0;  // data-store round trips for the records
  double decrypt = 0;
  double decode = 0;
  double merge = 0;  // laying out the result and filling the cache
};

// The items of `lists`, one view per probed list in probe order (within a list
// in position order); cached lists are shared with the cache, not copied. A list number
// without a counter throws std::out_of_range; a record that fails decryption
// std::runtime_error "Decryption failed: " + message; an inconsistency while
// merging std::runtime_error "Error in MergeResults: " + message.
// When `profile` is given, the time of each step is added to it.
// Loads the map first; throws StaleListCount when it (or, after a fetch, its
// re-read) no longer describes the core's lists: a rebuild switched, and the
// caller follows the map and asks again.
ListViews QueryListViews(IndexCore& core, const std::vector<uint32_t>& lists,
                         QueryListsProfile* profile = nullptr);

// QueryListViews laid out flat and owned, each item once, for callers that keep
// or edit the items.
ListItems QueryLists(IndexCore& core, const std::vector<uint32_t>& lists,
                     QueryListsProfile* profile = nullptr);

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_LIST_QUERY_H_
