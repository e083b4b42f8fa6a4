// Items by id: RetrieveItems fetches stored items with a chosen set of fields,
// DeleteItems removes them. Both address items only through the keyed hashes
// of their ids and never read the lists. One caller at a time per core.
#ifndef ZORVEX_CORE_ITEM_RETRIEVAL_H_
#define ZORVEX_CORE_ITEM_RETRIEVAL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/index_core.h"

namespace zorvex::internal {

// Fields a caller may ask for; the id always comes back.
enum class ItemField : int32_t { kVector = 0, kMetadata = 1, kContents = 2 };

// One fetched item. Unrequested fields stay empty.
struct RetrievedItem {
  std::string id;        // as stored in the record
  std::string metadata;
  Bytes payload;         // exactly the core's payload size
  Bytes contents;
};

// The stored items among `ids`, in request order; ids that are not stored give
// nothing, so the result may be shorter. An empty field list selects all
// fields. Decryption failures are reported as by DecryptItems; a record that
// is not the requested item's throws std::runtime_error kRecordKeyMismatch.
std::vector<RetrievedItem> RetrieveItems(IndexCore& core, const std::vector<std::string>& ids,
                                         const std::vector<ItemField>& fields);

// The contents of the items `ids`, in request order; an item without contents
// (or not stored) gives an empty value. Decryption failures as by DecryptItems.
std::vector<Bytes> RetrieveContents(IndexCore& core, const std::vector<std::string>& ids);

// Removes the items' records and contents, then records them in the change
// log. Their list entries and the counter map stay as they are; list retrieval
// skips entries whose record is gone.
void DeleteItems(IndexCore& core, const std::vector<std::string>& ids);

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_ITEM_RETRIEVAL_H_
