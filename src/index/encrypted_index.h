// EncryptedIndex: the caller's handle of one encrypted index. It owns the
// index's configuration, key, trained state and coarse centroids (IndexState)
// and one IndexCore that talks to the backing stores; it shares the client's
// telemetry aggregator and borrows a Logger, which must outlive it.
//
// Built only by Client (Create for a new index, Load for a stored one). Any
// thread may call any method: one object runs one operation at a time (a lock
// of its own, held for the whole operation), while different objects run at
// the same time. Several objects, in one process or many, may share a stored
// index and meet only in the stored configuration, the core's versioned
// counter map and its change log: SyncWithStoredConfig adopts another
// object's training, and the change log keeps list caches honest.
// The data operations live in index_upsert.cc, index_query.cc, index_items.cc
// and index_training.cc.
#ifndef ZORVEX_INDEX_ENCRYPTED_INDEX_H_
#define ZORVEX_INDEX_ENCRYPTED_INDEX_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/logger.h"
#include "compute/embedding_matrix.h"
#include "compute/top_k_search.h"
#include "core/index_core.h"
#include "core/item_retrieval.h"
#include "core/item_records.h"
#include "core/list_items.h"
#include "crypto/aes_gcm.h"
#include "index/index_config.h"
#include "index/operation_params.h"
#include "index/stored_index_config.h"
#include "telemetry/telemetry_aggregator.h"

namespace zorvex {

class EncryptedIndex {
 public:
  using Key32 = zorvex::internal::Key32;
  using IndexCoreParams = zorvex::internal::IndexCoreParams;
  using StoreBuilder = zorvex::internal::StoreBuilder;

  // A new index in storage with a copy of `index_config`. Throws
  // std::invalid_argument for an empty name or an n_lists of 0, and whatever
  // the core reports (an existing name, a store failure); a failure after the
  // core's configuration was stored takes it back, so the name stays free.
  // `build_store` lets tests supply their own stores.
  static std::unique_ptr<EncryptedIndex> Create(
      const std::string& index_name, const Key32& index_key, const IndexConfig& index_config,
      const IndexCoreParams& params, Logger& logger,
      std::shared_ptr<internal::TelemetryAggregator> telemetry,
      const StoreBuilder& build_store = {});
  // The index stored under `index_name`: configuration, centroids and trained
  // state come from storage; the thread count and GPU flag stay 0 and false.
  static std::unique_ptr<EncryptedIndex> Load(
      const std::string& index_name, const Key32& index_key, const IndexCoreParams& params,
      Logger& logger, std::shared_ptr<internal::TelemetryAggregator> telemetry,
      const StoreBuilder& build_store = {});

  // Releases the stores; stored data stays.
  ~EncryptedIndex();
  EncryptedIndex(const EncryptedIndex&) = delete;
  EncryptedIndex& operator=(const EncryptedIndex&) = delete;

  // Deletes every stored item and configuration of the index and disconnects
  // this object: afterwards every operation fails the connection check. An
  // object whose index was deleted or replaced since it opened it deletes
  // nothing (internal::StaleIndex).
  void DropIndex();

  // The accessors return copies: another thread may change the state (a
  // training, an adopted configuration) right after they return.
  // Whether the object still stands for a stored index (false after DropIndex).
  bool IsConnected() const;
  bool IsTrained() const;
  std::string IndexName() const;
  uint32_t QuantizerVersion() const;
  int32_t CpuThreads() const { return cpu_threads_; }
  bool GpuAccelerated() const { return gpu_accelerate_; }
  // The accessors below read the configuration; on a dropped index they fail
  // the connection check instead.
  std::string IndexTypeName() const;
  std::unique_ptr<IndexConfig> IndexConfigOf() const;
  uint64_t NLists() const;
  uint64_t Dimension() const;
  std::string MetricName() const;

  // Adopts a trained state, newer centroids or a new list count that another
  // index object stored for the same index. Returns whether the local state
  // was reloaded. Never throws: failures are logged and give false, leaving the
  // local state as it was. An index whose configuration store cannot hold
  // configuration (memory) has nothing to reconcile and returns false without
  // a word.
  bool SyncWithStoredConfig();

  // The data operations. Each checks the connection first; bad arguments throw
  // std::invalid_argument before anything is written; failures are reported
  // by the operation guard under the operation's name.

  // Adds the items, or replaces those whose id is stored: ids[i] with row i of
  // `vectors` (borrowed, size n * d), contents[i] and metadata[i] (each either
  // empty or one per id; metadata empty or JSON). The first upsert of an index
  // without a dimension fixes it. Refused: a count mismatch, no items, another
  // dimension, an empty id, a NaN or infinite value, unreadable metadata, and
  // more than kEditionItemLimit stored entries. A failed write throws
  // std::runtime_error "Error ingesting: ..." and loses no item stored before.
  void Upsert(const std::vector<std::string>& ids, const internal::EmbeddingMatrix& vectors,
              std::vector<internal::Bytes> contents, std::vector<std::string> metadata);
  // The top_k nearest stored items of each query (size nq * d), restricted to
  // items whose metadata matches params.filters. Never returns a deleted item,
  // an empty id, or one id twice in a row.
  internal::QueryResults Query(const internal::EmbeddingMatrix& queries,
                               const QueryParams& params);
  // The stored items among `ids`, in request order (missing ids give nothing);
  // `fields` empty means every field.
  std::vector<GetResult> Get(const std::vector<std::string>& ids,
                             const std::vector<internal::ItemField>& fields);
  // Removes the items (missing ids are fine); no query returns them afterwards,
  // through this object or any other.
  void Delete(const std::vector<std::string>& ids);
  // Every stored id, in storage order.
  std::vector<std::string> ListIDs();
  // The stored list entries: deleted items still count, and an id upserted
  // twice counts twice.
  uint64_t GetNumVectors();
  // Clusters the stored vectors into params.n_lists lists (0: chosen from the
  // item count) and re-files every item. Below kMinTrainingItems stored items
  // it logs a warning and changes nothing. A failure part-way restores the lists
  // the index had, so queries keep finding every item, and a later call
  // completes the training.
  void TrainIndex(const TrainParams& params);

 private:
  EncryptedIndex(const std::string& index_name, const IndexCoreParams& params, Logger& logger,
                 std::shared_ptr<internal::TelemetryAggregator> telemetry);

  friend class EncryptedIndexTestPeer;

  // Logs at CRITICAL and throws std::runtime_error when the index is dropped.
  void CheckConnected() const;
  // CheckConnected, then (where the config store holds configuration) the
  // core's incarnation check: internal::StaleIndex when the stored index was
  // deleted or replaced since this object opened it. First step of every data
  // operation and of DropIndex, so a stale object never writes, answers or
  // deletes. REQUIRES: mutex_ held.
  void CheckCurrent();
  // The configuration, after the connection check. REQUIRES: mutex_ held.
  const IndexConfig& ConnectedConfig() const;
  // SyncWithStoredConfig's work. REQUIRES: mutex_ held.
  bool ReconcileWithStoredConfig();
  // Stores `state` (the current state by default) as the stored configuration.
  void PersistConfig();
  void PersistConfig(const IndexState& state);
  // Resizes the core's vocabulary to `n_lists` and logs it.
  void ResizeVocabularyTo(uint64_t n_lists);
  // The sum of the stored counter map: the index's list entries.
  uint64_t StoredEntries();
  void CountUsage(internal::TelemetryEventType type, uint64_t count);

  // Upsert (index_upsert.cc).
  void CheckUpsertArguments(const std::vector<std::string>& ids,
                            const internal::EmbeddingMatrix& vectors,
                            const std::vector<internal::Bytes>& contents,
                            const std::vector<std::string>& metadata);
  // Fixes the dimension of an index created without one: the one another
  // object already stored, else `dimension`, stored with the payload size.
  void FixDimension(uint64_t dimension);
  // How a batch is filed: new or replaced items (AddItems), every stored item
  // anew (RebuildIndex), or stored items still missing a list entry
  // (FileStoredItems).
  enum class Filing { kAdd, kRebuild, kStoredItems };
  // The core operation `filing` names, on a batch whose list numbers are set.
  // Failures: "Error ingesting: " + message (std::runtime_error).
  void FileInCore(internal::ItemBatch& batch, Filing filing);
  // Files the batch as `state` says: IngestTrained under its centroids when
  // trained, else every item in list 0.
  void FileUnder(const IndexState& state, internal::ItemBatch& batch, Filing filing);
  // Files the batch's items under their nearest centroid of `centroids` (its
  // list numbers are set here from its payload rows), then widens the
  // metadata summaries. Failures: "Error ingesting: " / "Error updating
  // metadata: " + message (std::runtime_error).
  void IngestTrained(const std::vector<CentroidMatrix>& centroids, internal::ItemBatch& batch,
                     Filing filing);
  // Files new items as the current state says: under their nearest centroid
  // when trained, else in list 0. Throws internal::StaleListCount, having
  // stored nothing, when the stored lists are another training's.
  void IngestNew(internal::ItemBatch& batch);

  // Query (index_query.cc).
  internal::QueryResults RetrieveTrained(const internal::EmbeddingMatrix& queries,
                                         const QueryParams& params, uint64_t n_probes,
                                         bool filtered);
  internal::QueryResults RetrieveUntrained(const internal::EmbeddingMatrix& queries,
                                           const QueryParams& params, bool filtered);
  internal::QueryResults Rank(const internal::ListViews& candidates,
                              const internal::ProbeSelection& selection,
                              const internal::EmbeddingMatrix& queries, const QueryParams& params,
                              bool filtered);

  // Training (index_training.cc): every item of `scanned` filed under the
  // lists of `state` (list 0 when it is untrained).
  void RefileUnder(const IndexState& state, internal::ItemBatch& scanned);
  // Files, under the lists of `state`, the items among `stored_keys` that are
  // not in `scanned`: those other writers stored after the scan, whose list
  // entries a rebuild may have removed. Their records stay as they are.
  void FileStoredSince(const IndexState& state, const std::vector<std::string>& scanned,
                       std::vector<uint64_t> stored_keys);

  // Held by every public method for its whole run: the core, its list cache
  // and its store connections serve one caller at a time, and the interpreter
  // lock is released while an operation runs.
  mutable std::mutex mutex_;
  int32_t cpu_threads_ = 0;
  bool gpu_accelerate_ = false;
  // Name, configuration, matrix lists, trained flag and quantizer version: the
  // part of the index the stored configuration describes.
  IndexState state_;
  bool config_store_holds_config_ = false;
  std::unique_ptr<zorvex::internal::IndexCore> core_;  // null: not connected
  Logger& logger_;
  std::shared_ptr<internal::TelemetryAggregator> telemetry_;
};

}  // namespace zorvex

#endif  // ZORVEX_INDEX_ENCRYPTED_INDEX_H_
