// EncryptedIndex: rebuilding the lists into a new epoch while writers keep
// writing (docs/concurrency.md, "Rebuild"). Training and compaction share it.
#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compute/candidate_view.h"
#include "compute/kmeans.h"
#include "compute/probe_recall.h"
#include "core/add_items.h"
#include "core/item_scan.h"
#include "core/rebuild_index.h"
#include "crypto/hashing.h"
#include "index/encrypted_index.h"
#include "index/index_sizing.h"
#include "index/item_batch.h"
#include "index/metadata_update.h"
#include "index/recall_probes.h"
#include "index/rebuild_lease.h"

namespace zorvex {
namespace {

using internal::MapRecord;

// How long a rebuild may go without renewing its lease; a dead rebuild blocks
// other rebuilds (and, frozen, writers) at most this long.
constexpr uint64_t kLeaseMs = 60 * 1000;
// Catch-up passes before freezing: each one shrinks what the frozen pass,
// during which writers wait, has left to do.
constexpr int kPassesBeforeFreeze = 2;

// Thrown inside a map update to leave the map as it is.
struct LeaveMap {};

// The new epoch's lists as the rebuild fills them: positions counted locally,
// as no one else files into an epoch before its switch.
struct NewLists {
  uint64_t epoch = 0;
  internal::SaltsAndSeeds salts;
  std::vector<uint32_t> counters;
  std::set<std::string> summary_paths;
  uint64_t items = 0;
};

// Tells a training's progress callback, if it has one.
void Report(const TrainParams* train, const char* stage, uint64_t done, uint64_t total) {
  if (train != nullptr && train->progress) train->progress(stage, done, total);
}

}  // namespace

std::vector<float> EncryptedIndex::MeasureRecall(const internal::EmbeddingMatrix& vectors,
                                                 const IndexState& trained) {
  logger_.Info("Measuring recall by probe count...");
  const internal::ProbeRecall measured = internal::MeasureProbeRecall(
      vectors, trained.coarse_centroids, trained.config->metric(), internal::ProbeRecallParams());
  std::string reached;
  for (const auto& [level, probes] : ReportedProbeCounts(measured.recall)) {
    reached += " " + std::to_string(level).substr(0, 4) + ": " + std::to_string(probes);
  }
  logger_.Info("Probes for recall@10 (" + std::to_string(measured.queries) + " queries over " +
               std::to_string(measured.reference) + " vectors):" + reached);
  return measured.recall;
}

EncryptedIndex::RebuildOutcome EncryptedIndex::Rebuild(const TrainParams* train) {
  using internal::WallClockMs;
  FollowMap();
  const uint64_t base_epoch = core_->epoch();

  // 1. The lease, and with it the new epoch's number.
  NewLists lists;
  for (;;) {
    const LeaseAttempt attempt = TryTakeLease(*core_, base_epoch,
                                              uint64_t{state_.quantizer_version} + 1, kLeaseMs,
                                              &lists.epoch);
    if (attempt == LeaseAttempt::kTaken) break;
    if (attempt == LeaseAttempt::kMoved) return RebuildOutcome::kSuperseded;
    if (train == nullptr) return RebuildOutcome::kBusy;
    logger_.Info("Another rebuild holds the lists; waiting for it");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::vector<uint32_t> seen = core_->map().counters;
  const internal::SaltsAndSeeds old_salts = core_->MakeSaltsAndSeeds(base_epoch, seen.size());

  auto release_lease = [&] {
    try {
      core_->UpdateMap([&](MapRecord& map) {
        if (map.lease_epoch != lists.epoch) throw LeaveMap{};
        map.lease_epoch = 0;
        map.frozen = false;
      });
    } catch (const LeaveMap&) {
    }
  };
  IndexState target = CopyIndexState(state_);
  auto abandon = [&] {
    // Nothing of the new epoch is reachable: remove what was written of it.
    try {
      internal::DeleteEntries(*core_, lists.salts, lists.counters);
      core_->DeleteCentroidMetadata(lists.epoch, {lists.summary_paths.begin(),
                                                  lists.summary_paths.end()});
      core_->DeleteConfigCopy(lists.epoch);
    } catch (const std::exception& e) {
      logger_.Warning(std::string("Could not remove an abandoned rebuild's lists: ") + e.what());
    }
  };
  // Files items into the new lists: summaries first, then entries. With
  // `filed` (item key -> list), an item already filed in the list its record
  // now belongs to is skipped, and every filing is noted there.
  auto file = [&](internal::ItemBatch& batch,
                  std::unordered_map<uint64_t, uint32_t>* filed = nullptr) {
    if (batch.ids.empty()) return;
    AssignLists(target, batch);
    UpdateMetadata(*core_, lists.epoch, batch.metadata, batch.list_numbers, &lists.summary_paths);
    const std::vector<uint64_t> keys = internal::HashItemIds(batch.ids, core_->data_key());
    std::vector<uint64_t> new_keys;
    std::vector<uint32_t> new_lists, positions;
    for (size_t i = 0; i < keys.size(); ++i) {
      const uint32_t list = batch.list_numbers[i];
      if (filed != nullptr) {
        const auto [it, first] = filed->try_emplace(keys[i], list);
        if (!first && it->second == list) continue;
        it->second = list;
      }
      new_keys.push_back(keys[i]);
      new_lists.push_back(list);
      positions.push_back(lists.counters[list]++);
    }
    internal::PushEntriesUnder(*core_, lists.salts, new_keys, new_lists, positions);
    lists.items += new_keys.size();
  };

  try {
    // 2. Scan; for training, the new centroids.
    logger_.Info("Retrieving embeddings from the encrypted index for training...");
    Report(train, "reading items", 0, 1);
    internal::ItemBatch items = internal::BatchOf(internal::RetrieveAllItems(*core_));
    Report(train, "reading items", 1, 1);
    if (train != nullptr) {
      const uint64_t n_items = items.ids.size();
      if (n_items < kMinTrainingItems) {
        logger_.Warning("Not enough vectors to train. At least " +
                        std::to_string(kMinTrainingItems) + " vectors are required.");
        release_lease();
        return RebuildOutcome::kTooFew;
      }
      if (train->n_lists != 0) {
        target.config->set_n_lists(train->n_lists);
      } else {
        target.config->set_n_lists(AutomaticListCount(n_items));
        logger_.Info("Calculated n_lists: " + std::to_string(target.config->n_lists()) + " for " +
                     std::to_string(n_items) + " vectors");
      }
      const uint64_t n_lists = target.config->n_lists();
      if (n_lists > n_items / 2) {
        const char* message =
            "Number of embeddings is less than the 2 * n_lists. Please ingest more data before "
            "training.";
        logger_.Error(message);
        throw std::invalid_argument(message);
      }
      const internal::EmbeddingMatrix vectors = internal::PayloadVectors(items.payloads);
      if (vectors.dimension != state_.config->dimension()) {
        const std::string message = "The stored vectors have dimension " +
                                    std::to_string(vectors.dimension) + ", the index " +
                                    std::to_string(state_.config->dimension());
        logger_.Error(message);
        throw std::runtime_error(message);
      }
      logger_.Info("Training quantizers...");
      internal::KMeansParams kmeans;
      kmeans.n_subvectors = 1;
      kmeans.n_clusters = n_lists;
      kmeans.max_iters = train->max_iters;
      kmeans.batch_size = train->batch_size;
      kmeans.tolerance = train->tolerance;
      if (train->progress) {
        kmeans.after_iteration = [&](uint64_t done, uint64_t total) {
          Report(train, "clustering", done, total);
        };
      }
      target.coarse_centroids = internal::TrainKMeans(vectors, kmeans, state_.config->metric());
      target.probe_recall = MeasureRecall(vectors, target);
      target.is_trained = true;
      target.quantizer_version = state_.quantizer_version + 1;
      logger_.Info("Incremented quantizer version to " +
                   std::to_string(target.quantizer_version));
    }
    // R5: whoever reads the switched map finds the centroids it names.
    if (target.is_trained) core_->StoreConfigCopy(lists.epoch, SerializeIndexConfig(target));
    const uint64_t n_lists = target.is_trained ? target.config->n_lists() : 1;
    lists.salts = core_->MakeSaltsAndSeeds(lists.epoch, n_lists);
    lists.counters.assign(n_lists, 0);

    // 3. Every scanned item into the new lists.
    logger_.Info("Re-quantizing existing embeddings with new quantizers...");
    const uint64_t scanned = items.ids.size();
    Report(train, "filing items", 0, scanned);
    file(items);
    Report(train, "filing items", scanned, scanned);
    items = internal::ItemBatch();

    // 4-6. Catch up with the old epoch's writers, freeze, catch up, switch.
    uint64_t caught_up = 0;
    // Keys a catch-up pass filed, with their lists. Positions from a missing
    // entry on are read again by the next pass (its writer may write it after
    // this read and find the lists unfrozen): what is already filed where it
    // belongs is not filed twice, but an item written again since with a
    // vector of another list is filed there.
    std::unordered_map<uint64_t, uint32_t> caught;
    for (int pass = 0;; ++pass) {
      const bool freeze = pass >= kPassesBeforeFreeze;
      bool lost = false;
      try {
        core_->UpdateMap([&](MapRecord& map) {
          lost = map.epoch != base_epoch || map.lease_epoch != lists.epoch;
          if (lost) throw LeaveMap{};
          map.lease_expiry_ms = WallClockMs() + kLeaseMs;
          map.frozen = freeze;
        });
      } catch (const LeaveMap&) {
        abandon();
        logger_.Warning("Another rebuild replaced the lists first; its lists stand");
        return RebuildOutcome::kSuperseded;
      }
      // Frozen, these counters are the old epoch's last: writers wait.
      const std::vector<uint32_t> counters = core_->map().counters;
      std::vector<uint32_t> present_to;
      internal::ItemBatch added = internal::BatchOf(internal::RetrieveItemsByKeys(
          *core_, internal::ReadEntryKeys(*core_, old_salts, seen, counters, &present_to)));
      caught_up += added.ids.size();
      file(added, &caught);
      // Frozen, a writer whose entry is still missing sees the freeze when it
      // re-reads the map, and files its items itself.
      seen = freeze ? counters : present_to;
      if (!freeze) continue;
      bool switched = false;
      try {
        core_->UpdateMap([&](MapRecord& map) {
          // A freeze that expired let writers in: catch up again.
          if (map.epoch != base_epoch || map.lease_epoch != lists.epoch || !map.frozen ||
              map.counters != seen) {
            throw LeaveMap{};
          }
          map.epoch = lists.epoch;
          map.quantizer = target.quantizer_version;
          map.counters = lists.counters;
          map.lease_epoch = 0;
          map.lease_expiry_ms = 0;
          map.frozen = false;
          map.live_items = lists.items;
        });
        switched = true;
      } catch (const LeaveMap&) {
      }
      if (switched) break;
    }
    if (caught_up == 0) {
      logger_.Info("No new embeddings detected.");
      logger_.Info("Avoided redundant embedding retrieval by reusing cached data");
    } else {
      logger_.Info("Detected changes in counter map. Identifying modified centroids...");
      logger_.Info("Processing " + std::to_string(caught_up) +
                   " new embeddings from modified centroids...");
    }
  } catch (const std::exception& failure) {
    logger_.Critical(std::string("Rebuild failed, the previous lists stay: ") + failure.what());
    abandon();
    release_lease();
    throw;
  }

  // 7. The new lists are the index's: adopt them, then clear the old ones away.
  state_ = std::move(target);
  core_->AdoptGeneration(
      {lists.epoch, state_.quantizer_version, lists.counters.size()});
  try {
    if (config_store_holds_config_) PersistConfig();
    internal::DeleteEntries(*core_, old_salts, seen);
    core_->DeleteCentroidMetadata(base_epoch,
                                  {lists.summary_paths.begin(), lists.summary_paths.end()});
    core_->DeleteConfigCopy(base_epoch);
    core_->RecordListsReplaced();
  } catch (const std::exception& e) {
    // The switch stands; what is left is unreachable weight, not wrong answers.
    logger_.Warning(std::string("Could not remove the previous lists: ") + e.what());
  }
  return RebuildOutcome::kSwitched;
}

}  // namespace zorvex
