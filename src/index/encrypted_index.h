// EncryptedIndex: the caller's handle of one encrypted index. It owns the
// index's configuration, key, trained state and coarse centroids (IndexState)
// and one IndexCore that talks to the backing stores; it shares the client's
// telemetry aggregator and borrows a Logger, which must outlive it.
//
// Built only by Client (Create for a new index, Load for a stored one). Any
// thread may call any method: one object runs one operation at a time (a lock
// of its own, held for the whole operation), while different objects run at
// the same time. Several objects, in one process or many, may share a stored
// index: they meet only in the stores, under the protocol of
// docs/concurrency.md (the map record names the lists and centroids every
// operation follows; the change log keeps list caches honest).
// The data operations live in index_upsert.cc, index_query.cc, index_items.cc,
// index_training.cc and index_rebuild.cc.
#ifndef ZORVEX_INDEX_ENCRYPTED_INDEX_H_
#define ZORVEX_INDEX_ENCRYPTED_INDEX_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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
#include "index/verify_report.h"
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

  // Follows the lists and centroids another index object stored for the same
  // index (a training, a compaction). Returns whether anything changed here.
  // Never throws: failures are logged and give false, leaving the local state
  // as it was.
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
  // The list entries of the current lists: entries of deleted or rewritten
  // items count until the next rebuild (compaction keeps them below twice the
  // items plus kCompactionSlack).
  uint64_t GetNumVectors();
  // Clusters the stored vectors into params.n_lists lists (0: chosen from the
  // item count) and files every item into them, while other objects keep
  // writing and querying. Below kMinTrainingItems stored items it logs a
  // warning and changes nothing. A failure part-way leaves the lists the index
  // had, so queries keep finding every item, and a later call trains again.
  // Another object's training switching first wins: this one then follows it.
  void TrainIndex(const TrainParams& params);

  // The everyday verbs, composed from the operations above and the core's
  // item reads (index_update.cc, index_paging.cc, index_stats.cc). Their
  // writes go through the upsert and delete paths, so lists, summaries and
  // the change log follow as for those. Failure messages name counts and
  // positions, never ids or metadata.

  // Replaces the metadata and/or contents of stored items and keeps their
  // vectors: item ids[i] takes metadata[i] (JSON text) and contents[i] where
  // they are set; each list is empty or one per id. Refused before anything
  // is written: no ids, an empty or repeated id, a count mismatch, metadata
  // that is not JSON, and ids that are not stored ("<n> of the <m> ids are
  // not stored (positions ...)").
  void Update(const std::vector<std::string>& ids,
              std::vector<std::optional<std::string>> metadata,
              std::vector<std::optional<internal::Bytes>> contents);
  // Deletes every stored item whose metadata matches `filters` (filter JSON
  // text, which must select something: an empty filter is refused) through
  // the path of Delete; returns how many were deleted.
  uint64_t DeleteWhere(const std::string& filters);
  // The ids of one page of stored items (see PageParams).
  std::vector<std::string> ListIDsPage(const PageParams& page);
  // One page of stored items with `fields` (empty: every field), as Get gives them.
  std::vector<GetResult> GetPage(const PageParams& page,
                                 const std::vector<internal::ItemField>& fields);
  // How many stored items match `filters` (empty: every stored item).
  uint64_t Count(const std::string& filters);
  IndexStats Stats();

  // Reads every list entry, record, contents and summary of the index once
  // and checks them against each other (index_verify.cc), while other
  // objects may keep writing: what they are still filing is looked at again
  // before it counts. Findings come back in the report; store failures throw.
  // `progress`, when set, hears each stage.
  VerifyReport Verify(const ProgressCallback& progress);
  // Copy and key rotation (index_transfer.cc; docs/concurrency.md, "Copy" and
  // "Rotation"). Both read this index as of one moment while other objects
  // keep writing: every item acknowledged before the final frozen pass, with
  // its newest record and contents, and none deleted before it. Records are
  // decrypted and written again under the destination's keys. `progress` hears
  // the stages; a log line marks every tenth of the items.

  // A copy of this index at `to` (lists, records and contents there, the
  // configuration items at `to_config`) under `new_name` and `new_key` (null:
  // this index's), returned as the copy's object; this index is left as it was. Refused with
  // std::runtime_error "Index name <name> already exists" when the
  // destination name is taken (checked first, and taken at the end by
  // insert-if-absent, so a half-done copy is never visible); a failed copy
  // removes what it wrote. `build_store` builds the destination's stores
  // (tests); absent, the factory does.
  std::unique_ptr<EncryptedIndex> CopyTo(const DBConfig& to, const DBConfig& to_config,
                                         const std::optional<std::string>& new_name,
                                         const Key32* new_key,
                                         const ProgressCallback& progress,
                                         const StoreBuilder& build_store = {});
  // Re-encrypts every record, content, list entry, summary, map and
  // configuration item under `new_key` in the same location, switches the
  // index to it with one write, then retires the old key's rows. This object
  // goes on under the new key; others holding the old key fail with
  // internal::KeyRotated. A rotation killed at any point leaves an index that
  // opens with one of the two keys; Client::RotateKey finishes it.
  void RotateKey(const Key32& new_key, const ProgressCallback& progress);
  // The steps of a rotation after its switch, for one killed after it (this
  // object opened the index with the new key): the front configuration and
  // dimension written again under this key, and `old_key`'s rows retired.
  void FinishRotation(const Key32& old_key);

 private:
  EncryptedIndex(const std::string& index_name, const IndexCoreParams& params, Logger& logger,
                 std::shared_ptr<internal::TelemetryAggregator> telemetry,
                 const StoreBuilder& build_store = {});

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
  // The stored front configuration; when `.cvs` is absent or sealed under
  // another key (a copy or rotation killed between its publishing writes),
  // the configuration copy of the map's epoch that staging stored.
  std::vector<uint8_t> LoadPublishedConfig();
  // Stores `state` (the current state by default) as the stored configuration.
  void PersistConfig();
  void PersistConfig(const IndexState& state);
  // Resizes the core's vocabulary to `n_lists` and logs it.
  void ResizeVocabularyTo(uint64_t n_lists);
  // The sum of the stored counter map: the index's list entries.
  uint64_t StoredEntries();
  void CountUsage(internal::TelemetryEventType type, uint64_t count);

  // The shared-state protocol (docs/concurrency.md). REQUIRES: mutex_ held,
  // on every private method below.

  // Loads the map record and brings the centroids (state_) and the core's
  // lists to it: the configuration of the map's quantizer version comes from
  // `.cvs` or, when that is older, from the copy its rebuild stored. An index
  // from before epochs follows `.cvs` (ReconcileWithStoredConfig). Throws
  // internal::StaleListCount when the map names a configuration that is not
  // stored (its rebuild was superseded meanwhile): the caller tries again;
  // internal::KeyRotated when a key rotation retired the map.
  void FollowMap();
  // The stored state of quantizer version `version`, the one `epoch`'s lists
  // were filed under (see FollowMap).
  IndexState StateOfVersion(uint64_t version, uint64_t epoch);
  // Sets the batch's list numbers: nearest centroid of `state` when trained,
  // else list 0.
  void AssignLists(const IndexState& state, internal::ItemBatch& batch);

  // Upsert (index_upsert.cc).
  void CheckUpsertArguments(const std::vector<std::string>& ids,
                            const internal::EmbeddingMatrix& vectors,
                            const std::vector<internal::Bytes>& contents,
                            const std::vector<std::string>& metadata);
  // Fixes the dimension of an index created without one. On a stored index
  // the first object to claim one (insert-if-absent of name + ".dim") fixes
  // it; every other adopts the claimed dimension, or refuses vectors of
  // another with the dimension mismatch message.
  void FixDimension(uint64_t dimension);
  // Writes the batch (records, contents, summaries, entries, in that order)
  // and returns once its entries are in the lists that hold after every
  // rebuild that switched meanwhile: a rebuild's freeze or switch seen after
  // the entries were written makes this object file them again itself.
  // A failure takes back the batch's new items (ids without a record before),
  // so that get and query agree on them.
  void IngestBatch(internal::ItemBatch& batch);
  // IngestBatch's entries and summaries, filed again after every switch;
  // `keys` are the batch's item keys.
  void FileBatchEntries(internal::ItemBatch& batch, const std::vector<uint64_t>& keys);
  // Runs a compaction when the current lists hold more than twice the live
  // items plus kCompactionSlack entries (dead entries of deleted or rewritten
  // items). A failed compaction is logged, never thrown: the upsert that
  // noticed it has already succeeded.
  void CompactIfWasteful();

  // Query (index_query.cc).
  internal::QueryResults QueryFollowingMap(const internal::EmbeddingMatrix& queries,
                                           const QueryParams& params, bool filtered);
  internal::QueryResults RetrieveTrained(const internal::EmbeddingMatrix& queries,
                                         const QueryParams& params, uint64_t n_probes,
                                         bool filtered);
  internal::QueryResults RetrieveUntrained(const internal::EmbeddingMatrix& queries,
                                           const QueryParams& params, bool filtered);
  internal::QueryResults Rank(const internal::ListViews& candidates,
                              const internal::ProbeSelection& selection,
                              const internal::EmbeddingMatrix& queries, const QueryParams& params,
                              bool filtered);

  // Rebuilds (index_rebuild.cc): every stored item filed into a new epoch's
  // lists, under new centroids (training: `train` given) or the current ones
  // (compaction), while writers keep writing; see docs/concurrency.md. The old
  // lists stay as they are until the switch, so a failure at any step leaves
  // the index answering from them.
  enum class RebuildOutcome {
    kSwitched,    // the new lists are the index's
    kBusy,        // another rebuild holds the lease (compaction only: training waits)
    kTooFew,      // training: fewer than kMinTrainingItems live items
    kSuperseded,  // another rebuild switched first; its lists stand
  };
  RebuildOutcome Rebuild(const TrainParams* train);
  // Training's measure of recall by probe count for `trained`'s new centroids
  // over the stored `vectors` (size n_vectors * dimension), logged and
  // returned for IndexState::probe_recall. Time-boxed to about a second.
  std::vector<float> MeasureRecall(const internal::EmbeddingMatrix& vectors,
                                   const IndexState& trained);

  // Copy and rotation (index_transfer.cc).
  // A new object over a staged core (IndexCoreParams::staged) under `params`,
  // whose stores `build_store` builds (empty: the factory), with this index's
  // configuration and centroids and an empty map of its list count; the
  // destination's identity is emptied first. With `new_name`, refused first
  // ("Index name <name> already exists") when the name is taken. Nothing is
  // published: the object writes no configuration item until
  // PublishCoreConfig and PublishConfiguration.
  std::unique_ptr<EncryptedIndex> Stage(IndexCoreParams params, const StoreBuilder& build_store,
                                        bool new_name);
  // Fills the staged `dest` with this index's items as of one moment (see
  // CopyTo), holding this index's rebuild lease throughout; with
  // `keep_frozen` the lease stays frozen on return (a rotation switches
  // next), else it is released. A failure releases it and propagates.
  void TransferInto(EncryptedIndex& dest, bool keep_frozen, const ProgressCallback& progress);
  // Releases the lease TransferInto took, unless someone else holds the map's lease now.
  void ReleaseTransferLease();
  // Writes the front configuration and the dimension item under this
  // object's key, and from then on keeps its configuration in the config
  // store (for an index outside memory).
  void PublishConfiguration();

  // Get's conversion of fetched items (index_items.cc).
  std::vector<GetResult> ToGetResults(std::vector<internal::RetrievedItem> items);
  // The ids of the page of stored items `page` names. REQUIRES: mutex_ held,
  // connected.
  std::vector<std::string> PageIDs(const PageParams& page);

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
  // Whether other objects may share this index's dimension, so that the first
  // upsert claims it in the config store (a stored index, not one in memory).
  bool shares_dimension_ = false;
  std::unique_ptr<zorvex::internal::IndexCore> core_;  // null: not connected
  // Where the index lives and how its stores are built, for a copy or a
  // rotation to stage another identity beside it; the key is left zero (the
  // core keeps the only copy).
  IndexCoreParams placement_;
  StoreBuilder build_store_;
  uint64_t transfer_lease_ = 0;  // the lease epoch of the last TransferInto
  Logger& logger_;
  std::shared_ptr<internal::TelemetryAggregator> telemetry_;
};

}  // namespace zorvex

#endif  // ZORVEX_INDEX_ENCRYPTED_INDEX_H_
