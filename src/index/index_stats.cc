// EncryptedIndex: Stats, what an index holds, read from the counter map, the
// data store's key count, each store's summed value sizes and the
// configuration; no item is decrypted.
#include <algorithm>
#include <numeric>
#include <vector>

#include "index/encrypted_index.h"
#include "index/operation_guard.h"
#include "index/recall_probes.h"

namespace zorvex {

// Holds the object's mutex for the whole call, so these figures never mix with another thread's
// work on this object. The map is followed first, so the counts come from whatever epoch is
// current.
IndexStats EncryptedIndex::Stats() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return GuardOperation("Stats", telemetry_.get(), [&] {
    logger_.Info("Stats");
    CheckCurrent();
    FollowMap();
    IndexStats stats;
    const IndexConfig& config = *state_.config;
    stats.dimension = config.dimension();
    stats.metric = DistanceMetricName(config.metric());
    stats.trained = state_.is_trained;
    stats.lists = config.n_lists();
    stats.quantizer_version = state_.quantizer_version;
    stats.embedding_model = config.embedding_model().value_or("");
    stats.recall_probes = ReportedProbeCounts(state_.probe_recall);

    stats.entries = StoredEntries();
    stats.items = core_->data_store().CountItems();
    // Entries include those of deleted or rewritten items, so the surplus over stored items is
    // reported as dead. It is clamped at zero if items outnumber entries.
    stats.dead_entries = stats.entries > stats.items ? stats.entries - stats.items : 0;
    std::vector<uint32_t> sizes = core_->counter_map();
    // With no lists or no entries, the list figures keep their defaults, and the mean below never
    // divides by zero.
    if (!sizes.empty() && stats.entries > 0) {
      std::sort(sizes.begin(), sizes.end());
      const size_t n = sizes.size();
      stats.list_min = sizes.front();
      stats.list_max = sizes.back();
      // For sorted sizes {2, 5, 7, 9}, n is 4, so the median is (5 + 7) / 2 = 6.
      stats.list_median = n % 2 == 1 ? static_cast<double>(sizes[n / 2])
                                    : (static_cast<double>(sizes[n / 2 - 1]) + sizes[n / 2]) / 2;
      const double mean = static_cast<double>(stats.entries) / static_cast<double>(n);
      // The fullest list over the mean entries per list: 1000 entries in 8 lists give a mean of
      // 125, and a largest list of 250 gives 2.0.
      stats.list_imbalance = static_cast<double>(stats.list_max) / mean;
    }
    stats.record_bytes = core_->data_store().ValueBytes();
    stats.content_bytes = core_->items_store().ValueBytes();
    stats.index_bytes = core_->index_store().ValueBytes();
    stats.config_bytes = core_->config_store().ValueBytes();
    stats.cache_capacity = core_->list_cache().capacity();
    stats.cached_lists = core_->list_cache().size();
    stats.cache_hits = core_->list_cache().hits();
    stats.cache_misses = core_->list_cache().misses();
    return stats;
  });
}

}  // namespace zorvex
