#include "core/item_scan.h"

#include <utility>

#include "core/item_crypto.h"
#include "core/item_records.h"

namespace zorvex::internal {

ItemScan& RetrieveAllItems(IndexCore& core) {
  thread_local ItemScan scan;
  zorvex::Logger& logger = core.logger();
  logger.Info("Retrieving all embeddings from data backing store");
  const std::vector<uint64_t> keys = core.data_store().GetAllKeys();
  if (keys.empty()) {
    logger.Warning("No embeddings found in data backing store");
    scan = ItemScan();
    return scan;
  }
  logger.Info("Found " + std::to_string(keys.size()) + " embeddings");
  // Payload size 0: infer it from the records themselves.
  DecodedItems items = DecodeItemRecords(
      DecryptItems(core.data_store().BatchGetVariable(keys), core.data_key(), logger), 0);
  scan.ids = std::move(items.ids);
  scan.payloads = std::move(items.payloads);
  scan.metadata = std::move(items.metadata);
  scan.list_numbers.assign(items.list_numbers.begin(), items.list_numbers.end());
  logger.Info("Retrieved " + std::to_string(scan.ids.size()) + " embeddings");
  return scan;
}

}  // namespace zorvex::internal
