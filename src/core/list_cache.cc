/*
 * Keeps a least-recently-used cache keyed by list number. lists_ maps each list to its shared
 * items and to its node in recency_, which is ordered most recent first. A hit or a replacement
 * splices that node to the front in constant time, and eviction takes the back. Erase removes a
 * list from both containers together, so the two always hold the same lists.
 */
#include "core/list_cache.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/logger.h"

namespace zorvex::internal {

std::shared_ptr<const CachedList> ListCache::Lookup(uint32_t list, uint32_t counter,
                                                    uint64_t payload_size) {
  auto it = lists_.find(list);
  const bool served = it != lists_.end() && it->second.items->counter == counter &&
                      // Rows decoded with another payload size would split id, payload and
                      // metadata wrongly.
                      it->second.items->payloads.row_length == payload_size;
  // A disabled cache counts nothing; in an enabled one, stale and absent lists both count as
  // misses.
  if (enabled()) ++(served ? hits_ : misses_);
  if (!served) return nullptr;
  recency_.splice(recency_.begin(), recency_, it->second.position);
  return it->second.items;
}

void ListCache::Put(uint32_t list, std::shared_ptr<const CachedList> items) {
  if (!enabled()) return;
  auto it = lists_.find(list);
  if (it != lists_.end()) {
    it->second.items = std::move(items);
    recency_.splice(recency_.begin(), recency_, it->second.position);
    return;
  }
  // Capacity 0 returned above, so recency_ is non-empty here; its back is the least recent: with
  // capacity 2 holding {2, 1}, putting 3 evicts 1.
  if (lists_.size() >= capacity_) Erase(lists_.find(recency_.back()));
  recency_.push_front(list);
  lists_.emplace(list, Slot{std::move(items), recency_.begin()});
}

void ListCache::EvictList(uint32_t list) {
  auto it = lists_.find(list);
  if (it == lists_.end()) {
    zorvex::Logger::CurrentLogger().Warning("Token not found: " + std::to_string(list));
    return;
  }
  Erase(it);
}

void ListCache::EvictListsHolding(const std::vector<uint64_t>& item_keys) {
  if (lists_.empty() || item_keys.empty()) return;
  // A sorted copy lets each cached key be tested by binary search rather than a scan of all
  // item_keys.
  std::vector<uint64_t> sorted = item_keys;
  std::sort(sorted.begin(), sorted.end());
  for (auto it = lists_.begin(); it != lists_.end();) {
    const std::vector<uint64_t>& keys = it->second.items->item_keys;
    const bool holds = std::any_of(keys.begin(), keys.end(), [&](uint64_t key) {
      return std::binary_search(sorted.begin(), sorted.end(), key);
    });
    // Taken before Erase, which invalidates it.
    auto next = std::next(it);
    if (holds) Erase(it);
    it = next;
  }
}

void ListCache::Clear() {
  lists_.clear();
  recency_.clear();
}

std::vector<uint32_t> ListCache::RecencyOrder() const {
  return std::vector<uint32_t>(recency_.begin(), recency_.end());
}

void ListCache::Erase(std::unordered_map<uint32_t, Slot>::iterator it) {
  recency_.erase(it->second.position);
  lists_.erase(it);
}

}  // namespace zorvex::internal
