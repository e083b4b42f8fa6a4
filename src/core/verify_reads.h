// The reads verify makes, each value judged on its own: list entries at
// chosen positions, and records or contents opened one by one, so that one
// damaged value is counted instead of failing the whole read. Used by
// core/index_verify.h only. One caller at a time per core.
#ifndef ZORVEX_CORE_VERIFY_READS_H_
#define ZORVEX_CORE_VERIFY_READS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/index_core.h"
#include "core/list_tokens.h"

namespace zorvex::internal {

// Slot by slot over `ranges` (their `at` fields are ignored; slots follow the
// ranges in order): whether a position holds an entry, and the item key it
// holds. `read` is told the slots read so far after every store round trip.
struct EntrySlots {
  std::vector<uint64_t> keys;
  std::vector<uint8_t> present;
};
EntrySlots ReadEntrySlots(IndexCore& core, const SaltsAndSeeds& salts,
                          const std::vector<TokenRange>& ranges,
                          const std::function<void(uint64_t done, uint64_t total)>& read = {});

// Calls visit(list, position, slot) for every slot of `ranges`, in slot order.
void ForEachSlot(const std::vector<TokenRange>& ranges,
                 const std::function<void(uint32_t list, uint32_t position, size_t slot)>& visit);

enum class ValueState : uint8_t { kAbsent, kUnreadable, kMisplaced, kGood };

// Item records under `keys` of the data store, in key order. A good or
// misplaced record gives the id's contents key (misplaced: the key of the item
// the record really is, whose contents it vouches for); a good one also its
// metadata text.
struct RecordCensus {
  std::vector<ValueState> states;
  std::vector<uint64_t> content_keys;
  std::vector<std::string> metadata;
};
RecordCensus ReadRecords(IndexCore& core, const std::vector<uint64_t>& keys,
                         const std::function<void(uint64_t done, uint64_t total)>& read = {});

// Contents under `keys` of the items store: absent, unreadable, bound to
// another key, or good.
std::vector<ValueState> ReadContents(IndexCore& core, const std::vector<uint64_t>& keys);

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_VERIFY_READS_H_
