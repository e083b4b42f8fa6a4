// Re-filing stored items under new lists after training. Both functions write
// list entries only: item records and contents are left as they are, so the
// list number inside a record keeps the value it was written with.
//
// RebuildIndex replaces every list: it removes the old list entries and
// centroid-metadata blobs from the index store, stores the new counter map in
// place of the old one by compare-and-set (so the map's version keeps growing
// and no writer holding the old map can bring it back), writes the new entries
// from position 0 of every list and records the change in the change log.
// FileStoredItems appends entries for items that are stored but have none in
// the current lists (items added while the lists were rebuilt).
// One caller at a time per core.
#ifndef ZORVEX_CORE_REBUILD_INDEX_H_
#define ZORVEX_CORE_REBUILD_INDEX_H_

#include "core/index_core.h"
#include "core/item_records.h"

namespace zorvex::internal {

// Uses the batch's list numbers and ids; with a non-zero payload size the
// payload rows are counted too. The batch (list numbers below the core's
// vocabulary size) is checked before the index store is touched. A failure
// after that leaves the old lists partly removed or the new ones partly
// written, until a rebuild completes.
void RebuildIndex(IndexCore& core, const ItemBatch& batch);

// Appends one list entry per item of `batch` (list numbers and ids used,
// checked as by RebuildIndex), reserving the positions like AddItems.
void FileStoredItems(IndexCore& core, const ItemBatch& batch);

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_REBUILD_INDEX_H_
