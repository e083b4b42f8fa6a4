#include "core/merge_results.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/item_key_index.h"

namespace zorvex::internal {
namespace {

template <typename Exception>
[[noreturn]] void Fail(zorvex::Logger& logger, const std::string& detail,
                       const std::string& message) {
  logger.Error(detail.empty() ? message : message + " " + detail);
  throw Exception(message);
}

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
  const size_t miss_count = probed.size() - hit_count;
  if (fetched.lists.size() != miss_count || fetched.counters.size() != miss_count) {
    Fail<std::invalid_argument>(logger,
                                Sizes("cache_misses", fetched.lists.size(), "misses", miss_count),
                                "Size mismatch: cache_misses must match the number of misses.");
  }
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
  if (n > 0 && (cached.payloads.row_length < payload_size || cached.payloads.rows < n ||
                cached.metadata.size() < n || cached.item_keys.size() < n)) {
    Fail<std::length_error>(logger, "", "Insufficient payload size for item_id: " + cached.ids[0]);
  }
}

// Fails unless fetched item `index` exists with all its fields.
void CheckFetchedItem(const FetchedLists& fetched, uint64_t index, uint64_t payload_size,
                      zorvex::Logger& logger) {
  const DecodedItems& items = fetched.items;
  if (index >= items.ids.size() || index >= fetched.item_keys.size()) {
    Fail<std::out_of_range>(logger, "(index " + std::to_string(index) + ")",
                            "Cache miss result index out of bounds.");
  }
  const std::string& id = items.ids[index];
  if (payload_size > 0 &&
      (index >= items.payloads.rows || items.payloads.row_length != payload_size)) {
    Fail<std::out_of_range>(logger, "",
                            "Payload extraction index out of bounds for item_id: " + id);
  }
  if (index >= items.metadata.size()) {
    Fail<std::out_of_range>(logger, "", "Metadata index out of bounds for item_id: " + id);
  }
}

// How many lists each fetched item belongs to, so that its strings are moved
// out at their last use and copied before.
std::vector<uint32_t> UsesOfFetchedItems(const FetchedLists& fetched, uint64_t payload_size,
                                         zorvex::Logger& logger) {
  std::vector<uint32_t> uses(fetched.items.ids.size(), 0);
  for (const uint64_t index : fetched.members) {
    CheckFetchedItem(fetched, index, payload_size, logger);
    ++uses[index];
  }
  return uses;
}

// Fetched list j as a list of its own, in position order.
std::shared_ptr<const CachedList> TakeFetchedList(FetchedLists& fetched, size_t j,
                                                  uint64_t payload_size,
                                                  std::vector<uint32_t>& uses) {
  DecodedItems& items = fetched.items;
  const uint64_t begin = fetched.offsets[j];
  const uint64_t end = fetched.offsets[j + 1];
  auto list = std::make_shared<CachedList>();
  list->counter = fetched.counters[j];
  list->item_keys.reserve(end - begin);
  list->ids.reserve(end - begin);
  list->metadata.reserve(end - begin);
  list->payloads = ByteMatrix(end - begin, payload_size);
  for (uint64_t m = begin; m < end; ++m) {
    const uint64_t index = fetched.members[m];
    if (payload_size > 0) {
      std::memcpy(list->payloads.Row(m - begin), items.payloads.Row(index), payload_size);
    }
    list->item_keys.push_back(fetched.item_keys[index]);
    if (--uses[index] == 0) {
      list->ids.push_back(std::move(items.ids[index]));
      list->metadata.push_back(std::move(items.metadata[index]));
    } else {
      list->ids.push_back(items.ids[index]);
      list->metadata.push_back(items.metadata[index]);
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
  kept->payloads = ByteMatrix(list.ids.size() - dropped.size(), payload_size);
  size_t next_dropped = 0;
  for (size_t i = 0; i < list.ids.size(); ++i) {
    if (next_dropped < dropped.size() && dropped[next_dropped] == i) {
      ++next_dropped;
      continue;
    }
    if (payload_size > 0) {
      std::memcpy(kept->payloads.Row(kept->ids.size()), list.payloads.Row(i), payload_size);
    }
    kept->item_keys.push_back(list.item_keys[i]);
    kept->ids.push_back(list.ids[i]);
    kept->metadata.push_back(list.metadata[i]);
  }
  return kept;
}

// Keeps every item once across the lists, at its first occurrence. A single
// list holds each item once already; only several lists can repeat one.
void DropRepeatedItems(ListViews& views) {
  if (views.lists.size() < 2) return;
  ItemKeyIndex seen(views.size());
  std::vector<size_t> repeated;
  for (auto& list : views.lists) {
    repeated.clear();
    for (size_t i = 0; i < list->item_keys.size(); ++i) {
      if (!seen.Insert(list->item_keys[i], 0).second) repeated.push_back(i);
    }
    if (!repeated.empty()) list = Without(*list, repeated, views.payload_size);
  }
}

}  // namespace

ListViews MergeListViews(const std::vector<uint32_t>& probed, const std::vector<bool>& hit_flags,
                         const std::vector<std::shared_ptr<const CachedList>>& hits,
                         FetchedLists fetched, uint64_t payload_size, ListCache& cache,
                         zorvex::Logger& logger) {
  CheckShapes(probed, hit_flags, hits, fetched, logger);
  std::vector<uint32_t> uses = UsesOfFetchedItems(fetched, payload_size, logger);
  ListViews views;
  views.payload_size = payload_size;
  views.lists.reserve(probed.size());
  size_t next_hit = 0;
  size_t next_miss = 0;
  for (size_t j = 0; j < probed.size(); ++j) {
    if (hit_flags[j]) {
      CheckCachedList(*hits[next_hit], payload_size, logger);
      views.lists.push_back(hits[next_hit++]);
      continue;
    }
    const size_t miss = next_miss++;
    std::shared_ptr<const CachedList> list = TakeFetchedList(fetched, miss, payload_size, uses);
    // A list that never had an entry costs nothing to fetch and does not
    // take a place in the cache.
    if (cache.enabled() && fetched.counters[miss] != 0) cache.Put(fetched.lists[miss], list);
    views.lists.push_back(std::move(list));
  }
  DropRepeatedItems(views);
  return views;
}

ListItems MergeResults(const std::vector<uint32_t>& probed, const std::vector<bool>& hit_flags,
                       const std::vector<std::shared_ptr<const CachedList>>& hits,
                       FetchedLists fetched, uint64_t result_count, uint64_t payload_size,
                       ListCache& cache, zorvex::Logger& logger) {
  const ListViews views =
      MergeListViews(probed, hit_flags, hits, std::move(fetched), payload_size, cache, logger);
  if (views.size() > result_count) {
    Fail<std::out_of_range>(logger, "(allocated: " + std::to_string(result_count) + ")",
                            "Exceeded allocated size for merged_results.");
  }
  return Flatten(views);
}

}  // namespace zorvex::internal
