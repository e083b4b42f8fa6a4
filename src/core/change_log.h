// ChangeLog: how the list cache of every index object sharing a stored index
// learns of changes that move no list counter. A cached list is trusted while
// its counter is unchanged, yet an item deleted, or re-filed under another
// list, through another object (or process) leaves that counter alone, and a
// rebuild after training may bring a counter back to a cached value.
//
// The log is one small versioned record in the index store, written by
// compare-and-set like the counter map and sealed under the index key. Each
// write appends one change: the item keys concerned, or "every list". It keeps
// the newest changes only, up to kChangeLogWindow item keys; the stored version
// numbers the changes. A reader remembers the version it caught up with, evicts
// the cached lists holding items changed since, and empties its cache when it
// fell further behind than the log reaches.
//
// Cost: a change costs its writer one read and one compare-and-set of the
// record (at most 28 + 4 + kChangeLogMaxChanges * 4 + kChangeLogWindow * 8
// bytes, about 2.3 KiB); a query with the cache on costs one read of it, and
// nothing more unless the version moved. With the cache off nothing is read.
//
// Borrows the store and logger, which must outlive it. One caller at a time.
#ifndef ZORVEX_CORE_CHANGE_LOG_H_
#define ZORVEX_CORE_CHANGE_LOG_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "backing_store/keystore.h"
#include "base/logger.h"
#include "core/counter_map.h"
#include "core/list_cache.h"
#include "core/versioned_update.h"
#include "crypto/aes_gcm.h"

namespace zorvex::internal {

// Next to the counter map's kMapKey and kMapVersionKey.
inline constexpr uint64_t kChangeLogKey = 0xFFFFFFFFFFFFFFFEull;
inline constexpr uint64_t kChangeLogVersionKey = 43;
// Item keys the log keeps; a larger change is recorded as "every list".
inline constexpr size_t kChangeLogWindow = 256;
inline constexpr size_t kChangeLogMaxChanges = 64;

class ChangeLog {
 public:
  ChangeLog(backing_store::Keystore& store, const Key32& index_key, zorvex::Logger& logger,
            CounterMap::Sleep sleep = CounterMap::DefaultSleep);
  // `index_key` is borrowed and must outlive this object; a temporary is refused.
  ChangeLog(backing_store::Keystore& store, const Key32&& index_key, zorvex::Logger& logger,
            CounterMap::Sleep sleep = CounterMap::DefaultSleep) = delete;
  ChangeLog(const ChangeLog&) = delete;
  ChangeLog& operator=(const ChangeLog&) = delete;

  // Records that the items with these data-store keys were deleted or
  // rewritten. Call it after the change is stored, so that a reader who reads
  // the log before the change also fetched before it. Throws std::runtime_error
  // when kMaxMapAttempts compare-and-sets in a row fail.
  void RecordItems(const std::vector<uint64_t>& item_keys);
  // Records that every list may have changed (the lists were rebuilt).
  void RecordEveryList();

  // Brings `cache` up to date with the changes recorded since the last call
  // (the first call only notes where the log stands: nothing was cached before
  // it). Does nothing when the cache is off.
  void Refresh(ListCache& cache);

 private:
  void Append(bool every_list, const std::vector<uint64_t>& item_keys);

  backing_store::Keystore& store_;
  const Key32& index_key_;  // borrowed: the core's, cleansed with it
  zorvex::Logger& logger_;
  CounterMap::Sleep sleep_;
  // The log version this object's cache has caught up with; unset until the
  // first Refresh.
  std::optional<uint64_t> seen_version_;
};

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_CHANGE_LOG_H_
