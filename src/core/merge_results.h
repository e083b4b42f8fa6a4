// MergeResults: the last step of list retrieval. Puts the cached and freshly
// fetched lists in probe order as ListViews and caches the fetched lists. Each
// list keeps every item it holds, also one that an earlier probed list holds
// too: which lists a query probes decides which items it may rank, so a batch
// of queries must not take an item from a list one of them probes because
// another probes a list that repeats it. The flat form keeps each item once.
// A cached list is shared, not copied. Runs on the calling thread; touches
// only the cache it is given.
#ifndef ZORVEX_CORE_MERGE_RESULTS_H_
#define ZORVEX_CORE_MERGE_RESULTS_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "base/logger.h"
#include "core/item_records.h"
#include "core/list_cache.h"
#include "core/list_items.h"

namespace zorvex::internal {

// The lists of a query that were fetched from the stores. Every item was
// fetched once, however many list entries point to it.
struct FetchedLists {
  std::vector<uint32_t> lists;     // the missed lists, in probe order
  std::vector<uint32_t> counters;  // counter of each missed list when its tokens were made
  // lists.size() + 1 offsets: list j holds members[offsets[j], offsets[j + 1]).
  std::vector<uint64_t> offsets;
  // Item numbers of each list's live items, once per list, in position order.
  std::vector<uint64_t> members;
  std::vector<uint64_t> item_keys;  // data-store key of each item, by item number
  // The items, cut into consecutive segments: item i is row i - segment_starts[s]
  // of segments[s] for the last s with segment_starts[s] <= i (ascending from 0).
  // When segment j holds exactly the members of missed list j, in order, it
  // becomes that list without a copy.
  std::vector<DecodedItems> segments;
  std::vector<uint64_t> segment_starts;
  // Per missed list: whether every position below its counter had an entry.
  // A list with a missing entry (a writer still writing, or one that died) is
  // served but never cached. Empty: every list is complete.
  std::vector<bool> complete;
};

// hit_flags[j] tells whether probed[j] is served by the next entry of `hits`
// (in order) or by the next list of `fetched`. With the cache on, every
// complete fetched list that ever had an entry is cached, evicting the least recently
// used list when full.
// Inconsistent inputs log ERROR and throw: std::invalid_argument for the size
// mismatches, std::length_error for a cached payload shorter than
// payload_size, std::out_of_range for every index out of bounds. The fetched
// items are moved where nothing else needs them.
ListViews MergeListViews(const std::vector<uint32_t>& probed, const std::vector<bool>& hit_flags,
                         const std::vector<std::shared_ptr<const CachedList>>& hits,
                         FetchedLists fetched, uint64_t payload_size, ListCache& cache,
                         zorvex::Logger& logger);

// Keeps every item once across the lists, at its first occurrence, copying
// only the lists that repeat an item of an earlier one; `repeated` becomes 0.
void DropRepeatedItems(ListViews& views);

// MergeListViews laid out flat, each item once (DropRepeatedItems). result_count bounds the number of items (the
// sum of all list sizes is enough): more throw std::out_of_range "Exceeded
// allocated size for merged_results.".
ListItems MergeResults(const std::vector<uint32_t>& probed, const std::vector<bool>& hit_flags,
                       const std::vector<std::shared_ptr<const CachedList>>& hits,
                       FetchedLists fetched, uint64_t result_count, uint64_t payload_size,
                       ListCache& cache, zorvex::Logger& logger);

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_MERGE_RESULTS_H_
