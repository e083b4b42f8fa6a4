// The decrypted items of probed lists, as list retrieval returns them to
// post-filtering and top-k; the types the core, filter/ and compute/ share for
// them.
//
// ListViews is what a query ranks: one immutable CachedList per probed list,
// shared with the list cache, so that a list served from the cache is read in
// place. A view keeps its lists alive: the cache may evict or replace a list
// while a query still reads it. ListItems is the same content laid out flat
// and owned (Flatten), for callers that edit or keep it.
//
// In both, every item is live (its record exists) and appears once across all
// probed lists, at its first occurrence in probe order.
#ifndef ZORVEX_CORE_LIST_ITEMS_H_
#define ZORVEX_CORE_LIST_ITEMS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_matrix.h"

namespace zorvex::internal {

// The live items of one list, each once, in list-position order: how the list
// cache keeps a list and how a query reads it. Immutable once shared.
struct CachedList {
  uint32_t counter = 0;             // the list's counter when it was fetched
  std::vector<uint64_t> item_keys;  // data-store keys, parallel to ids
  std::vector<std::string> ids;
  ByteMatrix payloads;  // one row per item; row length = the payload size when fetched
  std::vector<std::string> metadata;
};

struct ListViews {
  // One per probed list, in probe order; never null. Payload rows have
  // payload_size bytes or more (only the first payload_size count).
  std::vector<std::shared_ptr<const CachedList>> lists;
  uint64_t payload_size = 0;
  // Occurrences of items beyond their first across the lists. An item can sit
  // in two lists (the dead entry of its old list leads to the record it was
  // moved with), so a query probing both meets it twice; its ranking keeps one.
  uint64_t repeated = 0;

  uint64_t size() const {
    uint64_t n = 0;
    for (const auto& list : lists) n += list->ids.size();
    return n;
  }
};

// Ids, payload rows and metadata are parallel; the items of probed list j are
// those from list_offsets[j] up to list_offsets[j + 1] (probed-list count + 1
// offsets, the first 0); an item without metadata has the empty string;
// post-filtering that keeps nothing leaves no offsets at all. A value type.
struct ListItems {
  std::vector<std::string> ids;
  std::vector<uint64_t> list_offsets;
  ByteMatrix payloads;  // one row per item, row length = the core's payload size
  std::vector<std::string> metadata;
};

// The views' items copied out, in probe order.
ListItems Flatten(const ListViews& views);

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_LIST_ITEMS_H_
