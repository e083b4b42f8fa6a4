// The full scan: every item of an index read back from the data store in one
// pass, for training and listing. The result is handed to the caller, who
// owns it: no decrypted copy of the index stays behind, per thread or
// anywhere else, once the caller lets it go.
#ifndef ZORVEX_CORE_ITEM_SCAN_H_
#define ZORVEX_CORE_ITEM_SCAN_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/index_core.h"

namespace zorvex::internal {

// Parallel per item, in the order the data store returned its keys.
struct ItemScan {
  std::vector<uint32_t> list_numbers;  // as stored in each record
  std::vector<std::string> ids;
  ByteMatrix payloads;  // payload size inferred from the records
  std::vector<std::string> metadata;
};

// Every stored item, streamed in rounds (core/record_stream.h) once the core
// knows its payload size. A record that fails to open throws
// std::runtime_error "Decryption failed: " + message (before the payload size
// is known, DecryptItems reports it); a record stored under another item's key
// throws std::runtime_error kRecordKeyMismatch. A record deleted between the
// listing and its read is left out: the scan holds items, never blanks.
ItemScan RetrieveAllItems(IndexCore& core);

// The items stored under `keys` (data-store keys, such as one page of a sorted
// listing), in the order of `keys`; a record deleted since the listing is left
// out. Checked and streamed as by RetrieveAllItems.
ItemScan RetrieveItemsByKeys(IndexCore& core, const std::vector<uint64_t>& keys);

// The stored items whose ids are not among `known_ids`, such as items stored
// after a scan that returned `known_ids`: one listing of the data store's keys,
// then the records of the others only. A record deleted between the two is
// left out. Owned by the caller; payload rows of the core's payload size.
ItemScan RetrieveItemsMissingFrom(IndexCore& core, const std::vector<std::string>& known_ids);
// The same over `stored_keys`, a listing of the data store's keys taken earlier.
ItemScan RetrieveItemsMissingFrom(IndexCore& core, const std::vector<std::string>& known_ids,
                                  std::vector<uint64_t> stored_keys);

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_ITEM_SCAN_H_
