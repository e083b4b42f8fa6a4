#include "core/add_items.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "base/little_endian.h"
#include "core/bound_value.h"
#include "core/item_crypto.h"
#include "core/list_tokens.h"
#include "crypto/hashing.h"

namespace zorvex::internal {
namespace {

template <typename T>
std::vector<T> Slice(const std::vector<T>& values, size_t begin, size_t end) {
  return std::vector<T>(values.begin() + begin, values.begin() + end);
}

// Contents and metadata are optional, but when given there is one per item.
void CheckOptionalColumn(size_t size, size_t ids, const std::string& name,
                         zorvex::Logger& logger) {
  if (size == 0 || size == ids) return;
  logger.Error("Mismatch between size of " + name + " (" + std::to_string(size) +
               ") and item IDs (" + std::to_string(ids) + ")");
  throw std::invalid_argument("Mismatch between size of " + name + " and item IDs");
}

// A cached list stays valid only while its counter is unchanged; the lists the
// batch appends to change anyway, but a re-upserted item may sit in other
// cached lists whose counters do not move.
void ForgetCachedItems(ListCache& cache, std::vector<uint32_t> lists,
                       const std::vector<uint64_t>& data_keys) {
  if (cache.size() == 0) return;
  std::sort(lists.begin(), lists.end());
  lists.erase(std::unique(lists.begin(), lists.end()), lists.end());
  for (uint32_t list : lists) {
    if (cache.Contains(list)) cache.EvictList(list);
  }
  cache.EvictListsHolding(data_keys);
}

// Writes the records and contents of items [begin, end). The contents follow
// the record, so an interrupted round leaves an item stored before with its old
// record and contents, or with its new record and old contents.
void WriteRecordRound(IndexCore& core, const ItemBatch& batch, const ByteMatrix& payloads,
                      const std::vector<uint64_t>& data_keys,
                      const std::vector<uint64_t>& content_keys, size_t begin, size_t end,
                      std::vector<uint8_t>* absent_before) {
  zorvex::Logger& logger = core.logger();
  const size_t count = end - begin;
  const std::vector<uint64_t> round_data_keys = Slice(data_keys, begin, end);
  const std::vector<uint64_t> round_content_keys = Slice(content_keys, begin, end);
  const std::vector<std::string> metadata = batch.metadata.empty()
                                                ? std::vector<std::string>(count)
                                                : Slice(batch.metadata, begin, end);
  const std::vector<Bytes> records = EncryptItems(
      BuildItemRecords(Slice(batch.ids, begin, end), Slice(batch.list_numbers, begin, end),
                       payloads, begin, count, metadata, core.payload_size(), logger),
      core.data_key(), logger);

  // Items already stored whose old contents go once their new records are in.
  std::vector<uint64_t> stale_contents;
  if (batch.contents.empty() || absent_before != nullptr) {
    const std::vector<Bytes> existing = core.data_store().BatchGetVariable(round_data_keys);
    for (size_t i = 0; i < count; ++i) {
      if (absent_before != nullptr) (*absent_before)[begin + i] = existing[i].empty();
      if (!existing[i].empty() && batch.contents.empty()) {
        stale_contents.push_back(round_content_keys[i]);
      }
    }
  }
  core.data_store().BatchPushItems(round_data_keys, records);
  if (!batch.contents.empty()) {
    std::vector<Bytes> bound;
    bound.reserve(count);
    for (size_t i = begin; i < end; ++i) {
      bound.push_back(BindToKey(batch.contents[i], content_keys[i]));
    }
    core.items_store().BatchPushItems(round_content_keys,
                                      EncryptItems(bound, core.content_key(), logger));
  } else if (!stale_contents.empty()) {
    core.items_store().BatchDeleteItems(stale_contents);
  }
}

}  // namespace

void CheckListsAndPayloadRows(const ItemBatch& batch, uint64_t payload_size,
                              zorvex::Logger& logger) {
  const std::string ids = std::to_string(batch.ids.size());
  if (batch.list_numbers.size() != batch.ids.size()) {
    logger.Error("Mismatch between size of input tokens (" +
                 std::to_string(batch.list_numbers.size()) + ") and item IDs (" + ids + ")");
    throw std::invalid_argument("Mismatch between size of input tokens and item IDs");
  }
  if (payload_size != 0 && batch.payloads.rows != batch.list_numbers.size()) {
    logger.Error("Mismatch between size of payload tokens (" +
                 std::to_string(batch.payloads.rows) + ") and item IDs (" + ids + ")");
    throw std::invalid_argument("Mismatch between size of payload tokens and item IDs");
  }
}

void RequireCpuBuild(const IndexCore& core) {
  if (!core.gpu_accelerated()) return;
  throw std::runtime_error(
      "CUDA support is required, but the library was built without CUDA. Please build and run "
      "the program with CUDA support (e.g., ./build.sh -cuda).");
}

void PushListEntries(IndexCore& core, const std::vector<uint64_t>& tokens,
                     const std::vector<uint64_t>& masked_keys, size_t begin, size_t end) {
  std::vector<Bytes> values(end - begin, Bytes(8));
  for (size_t i = begin; i < end; ++i) {
    StoreLittleEndian<uint64_t>(masked_keys[i], values[i - begin].data());
  }
  core.index_store().BatchPushItems(Slice(tokens, begin, end), values);
}

void PushEntriesUnder(IndexCore& core, const SaltsAndSeeds& salts_and_seeds,
                      const std::vector<uint64_t>& item_keys,
                      const std::vector<uint32_t>& list_numbers,
                      const std::vector<uint32_t>& positions) {
  const EntryTokens entries =
      MakeEntryTokens(list_numbers, item_keys, salts_and_seeds,
                      static_cast<int32_t>(core.tree_depth()), positions, core.logger());
  const size_t n = item_keys.size();
  for (size_t begin = 0; begin < n; begin += kItemWriteBatch) {
    PushListEntries(core, entries.list_tokens, entries.masked_keys, begin,
                    std::min(n, begin + kItemWriteBatch));
  }
}

void CheckItemBatch(const IndexCore& core, const ItemBatch& batch) {
  zorvex::Logger& logger = core.logger();
  const size_t n = batch.ids.size();
  CheckListsAndPayloadRows(batch, core.payload_size(), logger);
  const bool has_payloads = batch.payloads.rows * batch.payloads.row_length > 0;
  CheckPayloadColumns(has_payloads ? batch.payloads.row_length : 0, core.payload_size(), logger);
  CheckOptionalColumn(batch.contents.size(), n, "contents", logger);
  CheckOptionalColumn(batch.metadata.size(), n, "metadata", logger);
  RequireCpuBuild(core);
}

std::vector<uint64_t> StoreItemRecords(IndexCore& core, const ItemBatch& batch,
                                       std::vector<uint8_t>* absent_before) {
  zorvex::Logger& logger = core.logger();
  const size_t n = batch.ids.size();
  CheckItemBatch(core, batch);
  if (n == 0) return {};
  std::vector<uint64_t> data_keys = HashItemIds(batch.ids, core.data_key());
  const std::vector<uint64_t> content_keys = HashItemIds(batch.ids, core.content_key());
  ForgetCachedItems(core.list_cache(), {}, data_keys);
  const bool has_payloads = batch.payloads.rows * batch.payloads.row_length > 0;
  ByteMatrix no_payloads;
  if (!has_payloads) {
    logger.Warning("No token payload provided, using empty payload");
    no_payloads = ByteMatrix(n, 0);
  }
  // Rounds not reached count as absent: they wrote nothing.
  if (absent_before != nullptr) absent_before->assign(n, 0);
  // With one list every later entry grows the list holding the old copy, so
  // caches elsewhere notice by its counter; with several, a rewritten item may
  // sit in lists whose counters do not move. Recorded also when a round fails:
  // the rounds before it did land.
  auto record_changes = [&] {
    if (core.vocabulary_size() > 1) core.RecordChangedItems(data_keys);
  };
  try {
    for (size_t begin = 0; begin < n; begin += kItemWriteBatch) {
      WriteRecordRound(core, batch, has_payloads ? batch.payloads : no_payloads, data_keys,
                       content_keys, begin, std::min(n, begin + kItemWriteBatch), absent_before);
    }
  } catch (const std::exception&) {
    try {
      record_changes();
    } catch (const std::exception& e) {
      logger.Error(std::string("Could not record the changed items: ") + e.what());
    }
    throw;
  }
  record_changes();
  return data_keys;
}

void FileItemEntries(IndexCore& core, const std::vector<uint64_t>& item_keys,
                     const std::vector<uint32_t>& list_numbers) {
  if (item_keys.empty()) return;
  core.RegenerateSaltsAndSeeds();
  const std::vector<uint32_t> positions = core.ReserveListPositions(list_numbers);
  ForgetCachedItems(core.list_cache(), list_numbers, {});
  PushEntriesUnder(core, core.salts_and_seeds(), item_keys, list_numbers, positions);
}

void AddItems(IndexCore& core, const ItemBatch& batch) {
  core.logger().Info("Adding " + std::to_string(batch.ids.size()) + " Items");
  // Everything that can be refused is refused before anything is written.
  CheckItemBatch(core, batch);
  if (batch.ids.empty()) return;
  FileItemEntries(core, StoreItemRecords(core, batch), batch.list_numbers);
}

}  // namespace zorvex::internal
