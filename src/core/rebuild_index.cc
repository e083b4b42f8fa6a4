#include "core/rebuild_index.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/add_items.h"
#include "core/change_log.h"
#include "core/list_tokens.h"
#include "crypto/hashing.h"

namespace zorvex::internal {
namespace {

void CheckRefiling(IndexCore& core, const ItemBatch& batch) {
  zorvex::Logger& logger = core.logger();
  CheckListsAndPayloadRows(batch, core.payload_size(), logger);
  for (uint32_t list : batch.list_numbers) {
    if (list < core.vocabulary_size()) continue;
    const std::string message = "List number " + std::to_string(list) + " is outside the " +
                                std::to_string(core.vocabulary_size()) + " lists of the index";
    logger.Error(message);
    throw std::out_of_range(message);
  }
  RequireCpuBuild(core);
}

// Every key of the index store except the counter map and the change log,
// whose versions must survive the rebuild.
void RemoveListsAndSummaries(IndexCore& core) {
  std::vector<uint64_t> keys = core.index_store().GetAllKeys();
  keys.erase(std::remove_if(keys.begin(), keys.end(),
                            [](uint64_t key) {
                              return key == kMapKey || key == kMapVersionKey ||
                                     key == kChangeLogKey || key == kChangeLogVersionKey;
                            }),
             keys.end());
  for (size_t begin = 0; begin < keys.size(); begin += kItemWriteBatch) {
    const size_t end = std::min(keys.size(), begin + kItemWriteBatch);
    core.index_store().BatchDeleteItems(
        std::vector<uint64_t>(keys.begin() + begin, keys.begin() + end));
  }
}

void WriteEntries(IndexCore& core, const ItemBatch& batch,
                  const std::vector<uint32_t>& positions) {
  const EntryTokens entries =
      MakeEntryTokens(batch.list_numbers, HashItemIds(batch.ids, core.data_key()),
                      core.salts_and_seeds(), static_cast<int32_t>(core.tree_depth()), positions,
                      core.logger());
  const size_t n = batch.ids.size();
  for (size_t begin = 0; begin < n; begin += kItemWriteBatch) {
    PushListEntries(core, entries.list_tokens, entries.masked_keys, begin,
                    std::min(n, begin + kItemWriteBatch));
  }
}

}  // namespace

void RebuildIndex(IndexCore& core, const ItemBatch& batch) {
  zorvex::Logger& logger = core.logger();
  logger.Info("Rebuilding index with " + std::to_string(batch.ids.size()) + " items");
  // A refused batch must not cost the index its lists.
  CheckRefiling(core, batch);

  RemoveListsAndSummaries(core);
  core.list_cache().Clear();
  core.RegenerateSaltsAndSeeds();
  // Every list counts from 0 again, in batch order.
  std::vector<uint32_t> counters(core.vocabulary_size(), 0);
  std::vector<uint32_t> positions(batch.list_numbers.size());
  for (size_t i = 0; i < positions.size(); ++i) {
    positions[i] = counters[batch.list_numbers[i]]++;
  }
  core.ReplaceCounterMap(counters);
  WriteEntries(core, batch, positions);
  core.RecordListsReplaced();
  logger.Info("Index rebuild completed");
}

void FileStoredItems(IndexCore& core, const ItemBatch& batch) {
  CheckRefiling(core, batch);
  if (batch.ids.empty()) return;
  core.RegenerateSaltsAndSeeds();
  WriteEntries(core, batch, core.ReserveListPositions(batch.list_numbers));
}

}  // namespace zorvex::internal
