#include "core/rebuild_index.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/add_items.h"
#include "core/list_tokens.h"
#include "crypto/hashing.h"

namespace zorvex::internal {

void RebuildIndex(IndexCore& core, const ItemBatch& batch) {
  zorvex::Logger& logger = core.logger();
  const size_t n = batch.ids.size();
  logger.Info("Rebuilding index with " + std::to_string(n) + " items");
  // A refused batch must not cost the index its lists.
  CheckListsAndPayloadRows(batch, core.payload_size(), logger);
  for (uint32_t list : batch.list_numbers) {
    if (list < core.vocabulary_size()) continue;
    const std::string message = "List number " + std::to_string(list) + " is outside the " +
                                std::to_string(core.vocabulary_size()) + " lists of the index";
    logger.Error(message);
    throw std::out_of_range(message);
  }
  RequireCpuBuild(core);

  core.index_store().DeleteIndex();
  core.list_cache().Clear();
  core.RegenerateSaltsAndSeeds();
  // The stored map is gone, so every list counts from 0 again at version 0.
  const std::vector<uint32_t> positions = core.ReserveListPositions(batch.list_numbers);
  const EntryTokens entries =
      MakeEntryTokens(batch.list_numbers, HashItemIds(batch.ids, core.data_key()),
                      core.salts_and_seeds(), static_cast<int32_t>(core.tree_depth()), positions,
                      logger);
  for (size_t begin = 0; begin < n; begin += kItemWriteBatch) {
    PushListEntries(core, entries.list_tokens, entries.masked_keys, begin,
                    std::min(n, begin + kItemWriteBatch));
  }
  logger.Info("Index rebuild completed");
}

}  // namespace zorvex::internal
