// Writing items: AddItems stores a batch of items (encrypted record in the data
// store, encrypted contents in the items store, a masked list entry in the
// index store); the helpers here are shared with the rebuild, which re-files
// stored items under new lists.
//
// An item already stored is replaced without ever being absent: its new record
// overwrites the old one under the same key, and its old contents are removed
// only after the new record is stored, and only when the batch brings none.
// Records are written before list entries; positions reserved in the counter
// map stay reserved (without entries) if a later step fails.
// One caller at a time per core (the core takes no locks).
#ifndef ZORVEX_CORE_ADD_ITEMS_H_
#define ZORVEX_CORE_ADD_ITEMS_H_

#include <cstdint>
#include <vector>

#include "core/index_core.h"
#include "core/item_records.h"

namespace zorvex::internal {

// Items per round of record building, encryption and store calls.
inline constexpr size_t kItemWriteBatch = 10000;

// Stores the items of `batch` (see ItemBatch): StoreItemRecords, then
// FileItemEntries in the core's current lists. Every check runs before
// anything is written; store exceptions propagate unchanged.
void AddItems(IndexCore& core, const ItemBatch& batch);

// The checks every writer makes before it writes: CheckListsAndPayloadRows,
// payload row length, one content and metadata text per id when given, CPU build.
void CheckItemBatch(const IndexCore& core, const ItemBatch& batch);

// Writes the batch's records (data store) and contents (items store, bound to
// their key) in rounds, and no list entry: records come first, so an entry a
// reader finds always leads to a record. With more than one list the batch's
// keys then go to the change log, also when a round fails part way. With
// `absent_before`, sets it to one flag per item: whether no record was stored
// under its id before (0 for rounds a failure kept from running). Returns the
// batch's item keys, which its list entries point to.
std::vector<uint64_t> StoreItemRecords(IndexCore& core, const ItemBatch& batch,
                      std::vector<uint8_t>* absent_before = nullptr);

// Reserves one position per item in the core's current lists (see
// IndexCore::ReserveListPositions: StaleListCount when they were rebuilt
// meanwhile, nothing counted) and writes the masked list entries.
void FileItemEntries(IndexCore& core, const std::vector<uint64_t>& item_keys,
                     const std::vector<uint32_t>& list_numbers);

// Writes entries for reserved positions under the given lists' salts and seeds.
void PushEntriesUnder(IndexCore& core, const SaltsAndSeeds& salts_and_seeds,
                      const std::vector<uint64_t>& item_keys,
                      const std::vector<uint32_t>& list_numbers,
                      const std::vector<uint32_t>& positions);

// The checks both writers make up front: one list number per id, and with a
// non-zero payload size one payload row per id. Logs ERROR and throws
// std::invalid_argument.
void CheckListsAndPayloadRows(const ItemBatch& batch, uint64_t payload_size,
                              zorvex::Logger& logger);

// Throws std::runtime_error when the core asks for GPU acceleration, which this
// build does not have.
void RequireCpuBuild(const IndexCore& core);

// Pushes list entries [begin, end): token i gets the 8 little-endian bytes of
// masked key i, into the index store.
void PushListEntries(IndexCore& core, const std::vector<uint64_t>& tokens,
                     const std::vector<uint64_t>& masked_keys, size_t begin, size_t end);

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_ADD_ITEMS_H_
