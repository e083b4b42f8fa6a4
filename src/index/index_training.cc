// EncryptedIndex: training the coarse quantizer and re-filing every item.
//
// The stored items are the truth: training reads them all, clusters them, and
// rebuilds the lists from them before it publishes the new configuration. If
// the rebuild or the publication fails, the lists are rebuilt the way the index
// had them, so queries keep finding every item, and the caller can train again.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "compute/candidate_view.h"
#include "compute/kmeans.h"
#include "core/item_scan.h"
#include "index/encrypted_index.h"
#include "index/index_sizing.h"
#include "index/operation_guard.h"
#include "index/prefixed_failure.h"

namespace zorvex {
namespace {

internal::ItemBatch BatchOf(internal::ItemScan&& scan) {
  internal::ItemBatch batch;
  batch.ids = std::move(scan.ids);
  batch.payloads = std::move(scan.payloads);
  batch.metadata = std::move(scan.metadata);
  return batch;
}

}  // namespace

void EncryptedIndex::TrainIndex(const TrainParams& params) {
  const std::lock_guard<std::mutex> lock(mutex_);
  GuardOperation("TrainIndex", telemetry_.get(), [&] {
    logger_.Info("TrainIndex");
    CheckCurrent();
    // Train from the newest stored state, so that the version this training
    // stores follows every version already stored.
    ReconcileWithStoredConfig();
    if (state_.is_trained) logger_.Info("Retraining IVFFLAT index...");
    auto too_few = [&](uint64_t count) {
      if (count >= kMinTrainingItems) return false;
      logger_.Warning("Not enough vectors to train. At least " +
                      std::to_string(kMinTrainingItems) + " vectors are required.");
      return true;
    };
    if (too_few(StoredEntries())) return;
    const uint64_t map_version_at_scan = core_->counter_map_version();

    logger_.Info("Retrieving embeddings from the encrypted index for training...");
    internal::ItemBatch items = BatchOf(internal::RetrieveAllItems(*core_));
    // Entries of deleted items count in the map but give k-means nothing.
    const uint64_t n_items = items.ids.size();
    if (too_few(n_items)) return;

    IndexState trained = CopyIndexState(state_);
    if (params.n_lists != 0) {
      trained.config->set_n_lists(params.n_lists);
    } else {
      trained.config->set_n_lists(AutomaticListCount(n_items));
      logger_.Info("Calculated n_lists: " + std::to_string(trained.config->n_lists()) + " for " +
                   std::to_string(n_items) + " vectors");
    }
    const uint64_t n_lists = trained.config->n_lists();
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
    logger_.Info("TrainQuantizers");
    internal::KMeansParams kmeans;
    kmeans.n_subvectors = 1;
    kmeans.n_clusters = n_lists;
    kmeans.max_iters = params.max_iters;
    kmeans.batch_size = params.batch_size;
    kmeans.tolerance = params.tolerance;
    trained.coarse_centroids = internal::TrainKMeans(vectors, kmeans, state_.config->metric());
    trained.is_trained = true;
    trained.quantizer_version = state_.quantizer_version + 1;
    logger_.Info("Incremented quantizer version to " + std::to_string(trained.quantizer_version));

    logger_.Info("Re-quantizing existing embeddings with new quantizers...");
    std::vector<uint64_t> stored_before_publishing;
    try {
      RefileUnder(trained, items);
      // From the new lists on, a writer still holding the old configuration
      // cannot reserve positions (StaleListCount) until it has read the new
      // one, and then files its items itself. Items stored before that moment
      // but after the scan are this training's to file.
      stored_before_publishing = core_->data_store().GetAllKeys();
      PersistConfig(trained);
    } catch (const std::exception& failure) {
      logger_.Critical(std::string("Training failed, restoring the previous lists: ") +
                       failure.what());
      try {
        RefileUnder(state_, items);
        // Writers holding this configuration may have stored items since the
        // scan; the rebuilds removed their entries. Those stored from here on
        // keep theirs (at worst an item is filed twice, which queries absorb).
        std::vector<uint64_t> stored_before_restoring = core_->data_store().GetAllKeys();
        PersistConfig(state_);
        FileStoredSince(state_, items.ids, std::move(stored_before_restoring));
      } catch (const std::exception& e) {
        logger_.Critical(std::string("Restoring the previous lists failed: ") + e.what() +
                         ". Train the index again to file every item.");
      }
      throw;
    }
    // The rebuild replaced the map by compare-and-set on the version it read:
    // another version than the one read before the scan means another writer
    // added items the scan may not have seen.
    const bool others_wrote = core_->counter_map_version() != map_version_at_scan;
    state_ = std::move(trained);

    if (others_wrote) {
      logger_.Info("Detected changes in counter map. Identifying modified centroids...");
      FileStoredSince(state_, items.ids, std::move(stored_before_publishing));
    } else {
      logger_.Info("No new embeddings detected.");
      logger_.Info("Avoided redundant embedding retrieval by reusing cached data");
    }
    logger_.Info("TrainIndex completed successfully");
  });
}

void EncryptedIndex::RefileUnder(const IndexState& state, internal::ItemBatch& scanned) {
  ResizeVocabularyTo(state.is_trained ? state.config->n_lists() : 1);
  FileUnder(state, scanned, Filing::kRebuild);
}

void EncryptedIndex::FileStoredSince(const IndexState& state,
                                     const std::vector<std::string>& scanned,
                                     std::vector<uint64_t> stored_keys) {
  internal::ItemBatch added =
      BatchOf(internal::RetrieveItemsMissingFrom(*core_, scanned, std::move(stored_keys)));
  logger_.Info("Processing " + std::to_string(added.ids.size()) +
               " new embeddings from modified centroids...");
  if (added.ids.empty()) return;
  RunPrefixingFailures("Error ingesting: ", logger_,
                       [&] { FileUnder(state, added, Filing::kStoredItems); });
}

}  // namespace zorvex
