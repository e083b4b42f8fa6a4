// The two ways a batch of items reaches the core from the front: vectors a
// caller upserts, and items a scan read back. Pure functions.
#ifndef ZORVEX_INDEX_ITEM_BATCH_H_
#define ZORVEX_INDEX_ITEM_BATCH_H_

#include <string>
#include <vector>

#include "compute/embedding_matrix.h"
#include "core/item_records.h"
#include "core/item_scan.h"

namespace zorvex::internal {

// Payload rows are the vectors' float32 values as raw bytes (size n * d * 4);
// list numbers are left for the caller to assign.
ItemBatch BatchOf(const std::vector<std::string>& ids, const EmbeddingMatrix& vectors,
                  std::vector<Bytes> contents, std::vector<std::string> metadata);
// The scan's ids, payloads and metadata, moved; no contents.
ItemBatch BatchOf(ItemScan&& scan);

}  // namespace zorvex::internal

#endif  // ZORVEX_INDEX_ITEM_BATCH_H_
