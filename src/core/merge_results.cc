/*
 * Assembles the lists a query probed, in probe order. Cache hits are taken as shared pointers, and
 * each fetched miss is rebuilt from the decoded item segments; complete fetched lists then go into
 * the cache. All input shapes and every member index are checked before any list is built, and
 * each check logs through Fail and throws. PlaceFetchedItems must run before TakeFetchedList,
 * because its per-item use counts decide whether strings are moved or copied and whether a whole
 * segment can become a list. DropRepeatedItems then replaces only the lists that repeat an earlier
 * item, so shared cached lists stay whole, and MergeResults bounds the count before Flatten.
 */
#include "core/merge_results.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/item_key_index.h"

namespace zorvex::internal {
namespace {

// Logs the message with the detail appended but throws only the message, so what() is the bare
// text that callers and tests compare.
template <typename Exception>
[[noreturn]] void Fail(zorvex::Logger& logger, const std::string& detail,
                       const std::string& message) {
  logger.Error(detail.empty() ? message : message + " " + detail);
  throw Exception(message);
}

// Example: Sizes("hits", 2, "misses", 1) gives "(hits: 2, misses: 1)".
std::string Sizes(const char* a, size_t x, const char* b, size_t y) {
  return std::string("(") + a + ": " + std::to_string(x) + ", " + b + ": " + std::to_string(y) +
         ")";
}

void CheckShapes(const std::vector<uint32_t>& probed, const std::vector<bool>& hit_flags,
                 const std::vector<std::shared_ptr<const CachedList>>& hits,
                 const FetchedLists& fetched, zorvex::Logger& logger) {
  if (hit_flags.size() != probed.size()) {
    Fail<std::invalid_argument>(
        logger, Sizes("query_tokens", probed.size(), "hit_and_miss", hit_flags.size()),
        "Size mismatch: query_tokens and hit_and_miss must have the same size.");
  }
  const size_t hit_count = std::count(hit_flags.begin(), hit_flags.end(), true);
  if (hits.size() != hit_count) {
    Fail<std::invalid_argument>(logger, Sizes("cache_hit", hits.size(), "hits", hit_count),
                                "Size mismatch: cache_hit must match the number of hits.");
  }
  // Every probe is a hit or a miss, so the misses are whatever the hit flags leave.
  const size_t miss_count = probed.size() - hit_count;
  if (fetched.lists.size() != miss_count || fetched.counters.size() != miss_count) {
    Fail<std::invalid_argument>(logger,
                                Sizes("cache_misses", fetched.lists.size(), "misses", miss_count),
                                "Size mismatch: cache_misses must match the number of misses.");
  }
  // Runs once per miss and needs offsets.size() >= miss_count + 1; with no misses, offsets is not
  // examined.
  for (size_t j = 0; j < miss_count; ++j) {
    if (fetched.offsets.size() < j + 2 || fetched.offsets[j] > fetched.offsets[j + 1] ||
        fetched.offsets[j + 1] > fetched.members.size()) {
      Fail<std::out_of_range>(logger, "(miss " + std::to_string(j) + ")",
                              "Cache miss token index out of bounds.");
    }
  }
}

void CheckCachedList(const CachedList& cached, uint64_t payload_size, zorvex::Logger& logger) {
  const size_t n = cached.ids.size();
  // An empty cached list passes whatever its payload shape. Rows wider than payload_size are
  // accepted; narrower ones are not.
  if (n > 0 && (cached.payloads.row_length < payload_size || cached.payloads.rows < n ||
                cached.metadata.size() < n || cached.item_keys.size() < n)) {
    Fail<std::length_error>(logger, "", "Insufficient payload size for item_id: " + cached.ids[0]);
  }
}

// Where fetched item `index` lies: its segment and row.
struct ItemPlace {
  size_t segment;
  uint64_t row;
};

// Fails unless fetched item `index` exists with all its fields.
ItemPlace CheckFetchedItem(const FetchedLists& fetched, uint64_t index, uint64_t payload_size,
                           zorvex::Logger& logger) {
  const std::vector<uint64_t>& starts = fetched.segment_starts;
  // upper_bound finds the first start above index, so after - 1 is the last segment starting at or
  // below it. Example: starts {0, 3} and index 4 give after = 2, which is segment 1, row 1. after
  // = 0 means index lies before the first start.
  const size_t after = std::upper_bound(starts.begin(), starts.end(), index) - starts.begin();
  // Checking index against item_keys also keeps the ++uses[index] in PlaceFetchedItems inside its
  // vector.
  if (index >= fetched.item_keys.size() || after == 0 || after > fetched.segments.size() ||
      index - starts[after - 1] >= fetched.segments[after - 1].ids.size()) {
    Fail<std::out_of_range>(logger, "(index " + std::to_string(index) + ")",
                            "Cache miss result index out of bounds.");
  }
  const ItemPlace place{after - 1, index - starts[after - 1]};
  const DecodedItems& items = fetched.segments[place.segment];
  const std::string& id = items.ids[place.row];
  // With payload_size 0 the payload matrix is not checked at all. Otherwise row_length must equal
  // payload_size exactly, which is stricter than the cached-list check.
  if (payload_size > 0 &&
      (place.row >= items.payloads.rows || items.payloads.row_length != payload_size)) {
    Fail<std::out_of_range>(logger, "",
                            "Payload extraction index out of bounds for item_id: " + id);
  }
  if (place.row >= items.metadata.size()) {
    Fail<std::out_of_range>(logger, "", "Metadata index out of bounds for item_id: " + id);
  }
  return place;
}

// Where each member of the fetched lists lies, and how many lists each item
// belongs to, so that its strings are moved out at their last use and copied
// before.
struct FetchedPlaces {
  std::vector<ItemPlace> of_member;
  std::vector<uint32_t> uses;  // by item number
};

FetchedPlaces PlaceFetchedItems(const FetchedLists& fetched, uint64_t payload_size,
                                zorvex::Logger& logger) {
  FetchedPlaces places;
  places.of_member.reserve(fetched.members.size());
  // uses ends up as the number of list entries that point to each item; an item in no list keeps
  // 0.
  places.uses.assign(fetched.item_keys.size(), 0);
  for (const uint64_t index : fetched.members) {
    places.of_member.push_back(CheckFetchedItem(fetched, index, payload_size, logger));
    ++places.uses[index];
  }
  return places;
}

// Whether segment j holds exactly the members of fetched list j, in order,
// none of them needed by another list.
bool SegmentIsTheList(const FetchedLists& fetched, size_t j, const FetchedPlaces& places) {
  // Segments and missed lists are paired by position j. A list without a segment of its own falls
  // back to copying.
  if (j >= fetched.segments.size()) return false;
  const uint64_t begin = fetched.offsets[j];
  const uint64_t end = fetched.offsets[j + 1];
  // With a matching size, rows m - begin covering every row, and each use count equal to 1, no
  // other list points into the segment. Moving it whole therefore leaves nothing another list
  // still needs.
  if (fetched.segments[j].ids.size() != end - begin) return false;
  for (uint64_t m = begin; m < end; ++m) {
    const ItemPlace& place = places.of_member[m];
    if (place.segment != j || place.row != m - begin || places.uses[fetched.members[m]] != 1) {
      return false;
    }
  }
  return true;
}

// Fetched list j as a list of its own, in position order.
std::shared_ptr<const CachedList> TakeFetchedList(FetchedLists& fetched, size_t j,
                                                  uint64_t payload_size, FetchedPlaces& places) {
  const uint64_t begin = fetched.offsets[j];
  const uint64_t end = fetched.offsets[j + 1];
  auto list = std::make_shared<CachedList>();
  list->counter = fetched.counters[j];
  list->item_keys.reserve(end - begin);
  for (uint64_t m = begin; m < end; ++m) {
    // item_keys are copied on both paths.
    list->item_keys.push_back(fetched.item_keys[fetched.members[m]]);
  }
  if (SegmentIsTheList(fetched, j, places)) {
    DecodedItems& segment = fetched.segments[j];
    list->ids = std::move(segment.ids);
    list->metadata = std::move(segment.metadata);
    list->payloads = std::move(segment.payloads);
    // The shape is reset to the list's own: row_length to payload_size and rows to the item count.
    list->payloads.row_length = payload_size;
    list->payloads.rows = list->ids.size();
    return list;
  }
  list->ids.reserve(end - begin);
  list->metadata.reserve(end - begin);
  list->payloads = ByteMatrix(end - begin, payload_size);
  for (uint64_t m = begin; m < end; ++m) {
    const ItemPlace& place = places.of_member[m];
    DecodedItems& items = fetched.segments[place.segment];
    if (payload_size > 0) {
      std::memcpy(list->payloads.Row(m - begin), items.payloads.Row(place.row), payload_size);
    }
    // Each entry lowers the item's use count. The last list to take the item moves its id and
    // metadata, and earlier ones copy, so no later list reads a moved-from string.
    if (--places.uses[fetched.members[m]] == 0) {
      list->ids.push_back(std::move(items.ids[place.row]));
      list->metadata.push_back(std::move(items.metadata[place.row]));
    } else {
      list->ids.push_back(items.ids[place.row]);
      list->metadata.push_back(items.metadata[place.row]);
    }
  }
  return list;
}

// `list` without the items at the given (ascending) positions.
std::shared_ptr<const CachedList> Without(const CachedList& list,
                                          const std::vector<size_t>& dropped,
                                          uint64_t payload_size) {
  auto kept = std::make_shared<CachedList>();
  kept->counter = list.counter;
  // Sized for the kept rows only; kept->ids.size() before each push is the row being written.
  kept->payloads = ByteMatrix(list.ids.size() - dropped.size(), payload_size);
  size_t next_dropped = 0;
  for (size_t i = 0; i < list.ids.size(); ++i) {
    // dropped must be ascending; a single cursor walks it in step with i.
    if (next_dropped < dropped.size() && dropped[next_dropped] == i) {
      ++next_dropped;
      continue;
    }
    if (payload_size > 0) {
      std::memcpy(kept->payloads.Row(kept->ids.size()), list.payloads.Row(i), payload_size);
    }
    kept->item_keys.push_back(list.item_keys[i]);
    // Copies rather than moves, because list is const and may be the instance the cache or other
    // views hold.
    kept->ids.push_back(list.ids[i]);
    kept->metadata.push_back(list.metadata[i]);
  }
  return kept;
}

// Occurrences of items beyond their first across the lists. A single list
// holds each item once already; only several lists can repeat one.
uint64_t CountRepeatedItems(const ListViews& views) {
  // A lone list never repeats an item, so the index is not built.
  if (views.lists.size() < 2) return 0;
  ItemKeyIndex seen(views.size());
  uint64_t repeated = 0;
  for (const auto& list : views.lists) {
    // Counts each insert whose .second is false, that is, a key already inserted from an earlier
    // list. Example: lists {1, 2}, {5, 2, 6} and {6, 2} give 3.
    for (const uint64_t key : list->item_keys) repeated += !seen.Insert(key, 0).second;
  }
  return repeated;
}

}  // namespace

ListViews MergeListViews(const std::vector<uint32_t>& probed, const std::vector<bool>& hit_flags,
                         const std::vector<std::shared_ptr<const CachedList>>& hits,
                         FetchedLists fetched, uint64_t payload_size, ListCache& cache,
                         zorvex::Logger& logger) {
  CheckShapes(probed, hit_flags, hits, fetched, logger);
  FetchedPlaces places = PlaceFetchedItems(fetched, payload_size, logger);
  ListViews views;
  views.payload_size = payload_size;
  views.lists.reserve(probed.size());
  size_t next_hit = 0;
  size_t next_miss = 0;
  // next_hit and next_miss walk hits and the fetched lists in step with hit_flags, which
  // CheckShapes has matched to both.
  for (size_t j = 0; j < probed.size(); ++j) {
    if (hit_flags[j]) {
      // A cached list is validated when it is used and is shared, not copied, into the views.
      CheckCachedList(*hits[next_hit], payload_size, logger);
      views.lists.push_back(hits[next_hit++]);
      continue;
    }
    const size_t miss = next_miss++;
    std::shared_ptr<const CachedList> list = TakeFetchedList(fetched, miss, payload_size, places);
    // A list that never had an entry costs nothing to fetch and does not
    // take a place in the cache.
    const bool complete = fetched.complete.empty() || fetched.complete[miss];
    // The same pointer goes to the cache and to the views, so no copy is made. A list with counter
    // 0 or a missing entry is served but not cached.
    if (cache.enabled() && fetched.counters[miss] != 0 && complete) {
      cache.Put(fetched.lists[miss], list);
    }
    views.lists.push_back(std::move(list));
  }
  // repeated tells DropRepeatedItems whether it has any work.
  views.repeated = CountRepeatedItems(views);
  return views;
}

void DropRepeatedItems(ListViews& views) {
  if (views.repeated == 0) return;
  ItemKeyIndex seen(views.size());
  std::vector<size_t> repeated;
  for (auto& list : views.lists) {
    repeated.clear();
    for (size_t i = 0; i < list->item_keys.size(); ++i) {
      if (!seen.Insert(list->item_keys[i], 0).second) repeated.push_back(i);
    }
    // Only a list with repeats is replaced, by a new copy; the original, which the cache may hold,
    // keeps every item.
    if (!repeated.empty()) list = Without(*list, repeated, views.payload_size);
  }
  views.repeated = 0;
}

ListItems MergeResults(const std::vector<uint32_t>& probed, const std::vector<bool>& hit_flags,
                       const std::vector<std::shared_ptr<const CachedList>>& hits,
                       FetchedLists fetched, uint64_t result_count, uint64_t payload_size,
                       ListCache& cache, zorvex::Logger& logger) {
  ListViews views =
      MergeListViews(probed, hit_flags, hits, std::move(fetched), payload_size, cache, logger);
  DropRepeatedItems(views);
  // Checked after repeats are dropped, so result_count only has to cover the distinct items; the
  // sum of all list sizes is always enough.
  if (views.size() > result_count) {
    Fail<std::out_of_range>(logger, "(allocated: " + std::to_string(result_count) + ")",
                            "Exceeded allocated size for merged_results.");
  }
  return Flatten(views);
}

}  // namespace zorvex::internal
