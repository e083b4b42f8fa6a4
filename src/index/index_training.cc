// EncryptedIndex: training the coarse quantizer, and compaction. Both are
// rebuilds (index_rebuild.cc): the stored items are the truth, every one is
// filed into a new epoch's lists, and the old lists answer until the switch.
#include <stdexcept>
#include <string>

#include "index/encrypted_index.h"
#include "index/index_sizing.h"
#include "index/operation_guard.h"

namespace zorvex {

void EncryptedIndex::TrainIndex(const TrainParams& params) {
  const std::lock_guard<std::mutex> lock(mutex_);
  GuardOperation("TrainIndex", telemetry_.get(), [&] {
    logger_.Info("TrainIndex");
    CheckCurrent();
    FollowMap();
    if (state_.is_trained) logger_.Info("Retraining IVFFLAT index...");
    if (StoredEntries() < kMinTrainingItems) {
      logger_.Warning("Not enough vectors to train. At least " +
                      std::to_string(kMinTrainingItems) + " vectors are required.");
      return;
    }
    switch (Rebuild(&params)) {
      case RebuildOutcome::kSwitched:
        logger_.Info("TrainIndex completed successfully");
        // Writers that wanted to compact while the training held the lease gave
        // up; what they rewrote meanwhile is in the new lists.
        core_->LoadCounterMap();
        CompactIfWasteful();
        break;
      case RebuildOutcome::kSuperseded:
        // Another object trained the index while this one did: its lists stand,
        // and this object follows them.
        FollowMap();
        break;
      case RebuildOutcome::kBusy:
      case RebuildOutcome::kTooFew:
        break;
    }
  });
}

void EncryptedIndex::CompactIfWasteful() {
  // Items rewritten while a compaction runs are filed into its new lists too,
  // so under heavy rewriting those can be wasteful from the start: the writer
  // that compacted looks again, a bounded number of times.
  for (int pass = 0; pass < kCompactionPasses; ++pass) {
    const internal::MapRecord& map = core_->map();
    const uint64_t entries = map.Entries();
    if (entries <= 2 * map.live_items + kCompactionSlack) return;
    try {
      const uint64_t live = core_->data_store().CountItems();
      if (entries <= 2 * live + kCompactionSlack) {
        // Worth remembering: the next check needs no count until entries grow again.
        core_->UpdateMap([&](internal::MapRecord& stored) { stored.live_items = live; });
        return;
      }
      logger_.Info("Compacting: " + std::to_string(entries) + " list entries for " +
                   std::to_string(live) + " items");
      if (Rebuild(nullptr) != RebuildOutcome::kSwitched) return;
      core_->LoadCounterMap();  // with what was written since the switch
    } catch (const std::exception& e) {
      logger_.Warning(std::string("Compaction failed; the lists stay as they are: ") + e.what());
      return;
    }
  }
}

}  // namespace zorvex
