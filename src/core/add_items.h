// Writing items: AddItems stores a batch of items (encrypted record in the data
// store, encrypted contents in the items store, a masked list entry in the
// index store); the helpers here are shared with RebuildIndex, which re-files
// stored items under new lists.
//
// An item already stored is replaced without ever being absent: its new record
// overwrites the old one under the same key, and its old contents are removed
// only after the new record is stored, and only when the batch brings none.
// Positions reserved in the counter map stay reserved if a later step fails.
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

// Stores the items of `batch` (see ItemBatch). Every check runs before
// anything is reserved or written; store exceptions propagate unchanged. With
// more than one list the batch's keys go to the change log at the end.
void AddItems(IndexCore& core, const ItemBatch& batch);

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
