/*
 * Reads and deletes items by id. RetrieveItems hashes the ids with the data key, then decrypts and
 * key-checks the records and fetches contents only when asked. One of eight builders, picked by
 * the bitmask of requested fields, then turns each stored record into a RetrievedItem. DeleteItems
 * removes records and contents, then evicts cached lists and logs the change.
 */
#include "core/item_retrieval.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "core/bound_value.h"
#include "core/item_crypto.h"
#include "core/item_records.h"
#include "core/record_binding.h"
#include "crypto/hashing.h"

namespace zorvex::internal {
namespace {

// Bit i stands for ItemField value i, so a field set becomes a number from 0 to 7 that indexes
// kBuilders.
constexpr int kVectorBit = 1 << static_cast<int>(ItemField::kVector);
constexpr int kMetadataBit = 1 << static_cast<int>(ItemField::kMetadata);
constexpr int kContentsBit = 1 << static_cast<int>(ItemField::kContents);
constexpr int kAllFields = kVectorBit | kMetadataBit | kContentsBit;

// One builder per field combination, so that unrequested fields are neither
// copied nor allocated.
using Builder = RetrievedItem (*)(const Bytes& record, Bytes& contents, uint64_t payload_size);

template <bool kVector, bool kMetadata, bool kContents>
RetrievedItem Build(const Bytes& record, Bytes& contents, uint64_t payload_size) {
  const ItemRecordView view = ParseItemRecord(record.data(), record.size(), payload_size);
  RetrievedItem item;
  item.id.assign(view.id);
  if constexpr (kVector) {
    // The payload is zero-filled to payload_size first, so it has full length even when the record
    // lacks one.
    item.payload.assign(payload_size, 0);
    if (view.payload != nullptr) std::memcpy(item.payload.data(), view.payload, payload_size);
  }
  if constexpr (kMetadata) item.metadata.assign(view.metadata);
  if constexpr (kContents) item.contents = std::move(contents);
  return item;
}

// In entry n, bit 0 selects the vector, bit 1 the metadata and bit 2 the contents. For example,
// {kMetadata, kVector} gives 3, which is Build<true, true, false>.
constexpr std::array<Builder, 8> kBuilders = {
    Build<false, false, false>, Build<true, false, false>, Build<false, true, false>,
    Build<true, true, false>,   Build<false, false, true>, Build<true, false, true>,
    Build<false, true, true>,   Build<true, true, true>,
};

int SelectedFields(const std::vector<ItemField>& fields) {
  if (fields.empty()) return kAllFields;
  int selected = 0;
  for (ItemField field : fields) selected |= 1 << static_cast<int>(field);
  return selected & kAllFields;
}

}  // namespace

std::vector<RetrievedItem> RetrieveItems(IndexCore& core, const std::vector<std::string>& ids,
                                         const std::vector<ItemField>& fields) {
  zorvex::Logger& logger = core.logger();
  logger.Info("Retrieving " + std::to_string(ids.size()) + " items");
  if (ids.empty()) return {};
  const int selected = SelectedFields(fields);

  const std::vector<uint64_t> data_keys = HashItemIds(ids, core.data_key());
  std::vector<Bytes> records;
  {
    const std::vector<Bytes> sealed = core.data_store().BatchGetVariable(data_keys);
    records = DecryptItems(sealed, core.data_key(), logger);
    // As the header states, a record that is not the requested item's throws here, before any item
    // is built.
    CheckRecordKeys(sealed, records, data_keys, core.data_key());
  }
  // Contents can be large: they are fetched only when asked for.
  std::vector<Bytes> contents(ids.size());
  // When contents are not requested, this vector keeps one empty value per id, so contents[i]
  // below stays in range.
  if (selected & kContentsBit) contents = RetrieveContents(core, ids);

  const Builder build = kBuilders[selected];
  std::vector<RetrievedItem> items;
  for (size_t i = 0; i < ids.size(); ++i) {
    // A record under 8 bytes holds no lengths, so its id is dropped, and items can end up shorter
    // than ids.
    if (records[i].size() < kRecordHeaderSize) continue;  // not stored
    items.push_back(build(records[i], contents[i], core.payload_size()));
  }
  return items;
}

std::vector<Bytes> RetrieveContents(IndexCore& core, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  const std::vector<uint64_t> content_keys = HashItemIds(ids, core.content_key());
  std::vector<Bytes> contents = DecryptItems(core.items_store().BatchGetVariable(content_keys),
                                             core.content_key(), core.logger());
  // Each value must match its own content key. The swapped-contents test expects
  // kBoundValueMismatch when it does not.
  for (size_t i = 0; i < ids.size(); ++i) UnbindFromKey(contents[i], content_keys[i]);
  return contents;
}

void DeleteItems(IndexCore& core, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  const std::vector<uint64_t> data_keys = HashItemIds(ids, core.data_key());
  core.data_store().BatchDeleteItems(data_keys);
  // The contents are stored under hashes made with the content key, so these keys differ from
  // data_keys.
  core.items_store().BatchDeleteItems(HashItemIds(ids, core.content_key()));
  // Cached lists holding the items would otherwise serve them until their
  // counters move: here, and through the change log in every other object.
  core.list_cache().EvictListsHolding(data_keys);
  core.RecordChangedItems(data_keys);
}

}  // namespace zorvex::internal
