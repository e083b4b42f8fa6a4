#include "core/item_scan.h"

#include <algorithm>
#include <utility>

#include "core/item_crypto.h"
#include "core/item_records.h"
#include "core/record_binding.h"
#include "core/record_stream.h"
#include "crypto/hashing.h"

namespace zorvex::internal {
namespace {

// Decrypts and decodes the records stored under `keys` into `scan`. With a
// known payload size the records are streamed in rounds, so that the whole
// index is never held encrypted and decrypted at once besides the decoded
// items; 0 infers the size from the records, which needs them all first.
void ReadInto(IndexCore& core, const std::vector<uint64_t>& keys, uint64_t payload_size,
              ItemScan& scan) {
  DecodedItems items;
  if (payload_size > 0) {
    // The stream checks each record against its key as it decodes it.
    RecordStreamTimes unused;
    StreamItemRecords(core.data_store(), core.data_key(), payload_size, keys, items, unused);
  } else {
    const std::vector<Bytes> sealed = core.data_store().BatchGetVariable(keys);
    const std::vector<Bytes> records = DecryptItems(sealed, core.data_key(), core.logger());
    CheckRecordKeys(sealed, records, keys, core.data_key());
    items = DecodeItemRecords(records, payload_size);
  }
  scan.ids = std::move(items.ids);
  scan.payloads = std::move(items.payloads);
  scan.metadata = std::move(items.metadata);
  scan.list_numbers.assign(items.list_numbers.begin(), items.list_numbers.end());
}

}  // namespace

ItemScan RetrieveAllItems(IndexCore& core) {
  ItemScan scan;
  zorvex::Logger& logger = core.logger();
  logger.Info("Retrieving all embeddings from data backing store");
  const std::vector<uint64_t> keys = core.data_store().GetAllKeys();
  if (keys.empty()) {
    logger.Warning("No embeddings found in data backing store");
    return scan;
  }
  logger.Info("Found " + std::to_string(keys.size()) + " embeddings");
  ReadInto(core, keys, core.payload_size(), scan);
  logger.Info("Retrieved " + std::to_string(scan.ids.size()) + " embeddings");
  return scan;
}

ItemScan RetrieveItemsMissingFrom(IndexCore& core, const std::vector<std::string>& known_ids) {
  return RetrieveItemsMissingFrom(core, known_ids, core.data_store().GetAllKeys());
}

ItemScan RetrieveItemsMissingFrom(IndexCore& core, const std::vector<std::string>& known_ids,
                                  std::vector<uint64_t> stored_keys) {
  std::vector<uint64_t> known = HashItemIds(known_ids, core.data_key());
  std::sort(known.begin(), known.end());
  std::vector<uint64_t> missing = std::move(stored_keys);
  missing.erase(std::remove_if(missing.begin(), missing.end(),
                               [&](uint64_t key) {
                                 return std::binary_search(known.begin(), known.end(), key);
                               }),
                missing.end());
  return RetrieveItemsUnder(core, missing);
}

ItemScan RetrieveItemsUnder(IndexCore& core, const std::vector<uint64_t>& keys) {
  ItemScan scan;
  if (keys.empty()) return scan;
  ReadInto(core, keys, core.payload_size(), scan);
  // A record deleted after the listing decodes with an empty id.
  size_t kept = 0;
  for (size_t i = 0; i < scan.ids.size(); ++i) {
    if (scan.ids[i].empty()) continue;
    if (kept != i) {
      scan.ids[kept] = std::move(scan.ids[i]);
      scan.metadata[kept] = std::move(scan.metadata[i]);
      scan.list_numbers[kept] = scan.list_numbers[i];
      std::copy_n(scan.payloads.Row(i), scan.payloads.row_length, scan.payloads.Row(kept));
    }
    ++kept;
  }
  scan.ids.resize(kept);
  scan.metadata.resize(kept);
  scan.list_numbers.resize(kept);
  scan.payloads.rows = kept;
  scan.payloads.data.resize(kept * scan.payloads.row_length);
  return scan;
}

}  // namespace zorvex::internal
