// RebuildIndex: re-files every stored item under new list numbers after
// training. The index store (counter map, list entries, centroid metadata) is
// emptied and written anew from position 0 of every list; item records and
// contents are left as they are, so the list number inside a record keeps the
// value it was written with. One caller at a time per core.
#ifndef ZORVEX_CORE_REBUILD_INDEX_H_
#define ZORVEX_CORE_REBUILD_INDEX_H_

#include "core/index_core.h"
#include "core/item_records.h"

namespace zorvex::internal {

// Uses the batch's list numbers and ids; with a non-zero payload size the
// payload rows are counted too. The batch is checked before the index store
// is touched. A failure after that leaves the index store without a counter
// map or with only part of the entries until a rebuild completes.
void RebuildIndex(IndexCore& core, const ItemBatch& batch);

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_REBUILD_INDEX_H_
