// ListCache: a least-recently-used cache of whole decrypted lists, so that a
// query on lists that have not changed needs neither token derivation nor a
// store round trip. Capacity is counted in lists; 0 switches the cache off.
//
// A cached list is served while the list's counter still has the value it had
// when the list was cached: counters only grow within an epoch, so any new
// entry makes it stale, and the cache is emptied when the core adopts another
// epoch. Only lists that had an entry at every position are cached (a missing
// one belongs to a writer still writing). Writes that change an item without
// touching its cached lists' counters (deletion, an upsert into another list)
// must drop the lists holding the item (EvictListsHolding).
//
// Owned by one index context; no locking, one caller at a time. Cached lists
// are immutable and shared with the queries that read them in place
// (ListViews), so eviction during a query never invalidates what it holds.
#ifndef ZORVEX_CORE_LIST_CACHE_H_
#define ZORVEX_CORE_LIST_CACHE_H_

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/byte_matrix.h"
#include "core/list_items.h"

namespace zorvex::internal {

class ListCache {
 public:
  explicit ListCache(uint64_t capacity) : capacity_(capacity) {}
  ListCache(const ListCache&) = delete;
  ListCache& operator=(const ListCache&) = delete;

  uint64_t capacity() const { return capacity_; }
  bool enabled() const { return capacity_ > 0; }
  uint64_t size() const { return lists_.size(); }
  bool Contains(uint32_t list) const { return lists_.count(list) != 0; }
  // Lookups of an enabled cache since it was made: served, and not.
  uint64_t hits() const { return hits_; }
  uint64_t misses() const { return misses_; }

  // The cached list when it is complete for `counter` and was decoded with
  // `payload_size`; it becomes the most recent. Null otherwise.
  std::shared_ptr<const CachedList> Lookup(uint32_t list, uint32_t counter, uint64_t payload_size);

  // Caches `items` as `list`, most recent first: replaces a cached copy, or
  // evicts the least recently used list when the cache is full. No-op when off.
  void Put(uint32_t list, std::shared_ptr<const CachedList> items);

  // Removes the list. A list that is not cached is logged at WARNING (current
  // logger) as "Token not found: <list>" and nothing changes.
  void EvictList(uint32_t list);

  // Evicts every cached list holding one of `item_keys`.
  void EvictListsHolding(const std::vector<uint64_t>& item_keys);

  void Clear();

  // Cached list numbers, most recent first.
  std::vector<uint32_t> RecencyOrder() const;

 private:
  struct Slot {
    std::shared_ptr<const CachedList> items;
    std::list<uint32_t>::iterator position;
  };

  void Erase(std::unordered_map<uint32_t, Slot>::iterator it);

  uint64_t capacity_;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
  std::list<uint32_t> recency_;  // most recent first
  std::unordered_map<uint32_t, Slot> lists_;
};

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_LIST_CACHE_H_
