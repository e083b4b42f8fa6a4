// EncryptedIndex: the caller's handle of one encrypted index. It owns the
// index's configuration, key, trained state and coarse centroids (IndexState)
// and one IndexCore that talks to the backing stores; it shares the client's
// telemetry aggregator and borrows a Logger, which must outlive it.
//
// Built only by Client (Create for a new index, Load for a stored one). One
// object serves one thread at a time; several objects, in one process or many,
// may share a stored index and meet only in the stored configuration and the
// core's versioned counter map, which SyncWithStoredConfig reconciles.
#ifndef ZORVEX_INDEX_ENCRYPTED_INDEX_H_
#define ZORVEX_INDEX_ENCRYPTED_INDEX_H_

#include <cstdint>
#include <memory>
#include <string>

#include "index/index_config.h"
#include "base/logger.h"
#include "index/stored_index_config.h"
#include "core/index_core.h"
#include "crypto/aes_gcm.h"
#include "telemetry/telemetry_aggregator.h"

namespace zorvex {

class EncryptedIndex {
 public:
  using Key32 = zorvex::internal::Key32;
  using IndexCoreParams = zorvex::internal::IndexCoreParams;
  using StoreBuilder = zorvex::internal::StoreBuilder;

  // A new index in storage with a copy of `index_config`. Throws
  // std::invalid_argument for an empty name or an n_lists of 0, and whatever
  // the core reports (an existing name, a store failure). `build_store` lets
  // tests supply their own stores.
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

  // Writes the counter map back and releases the stores; stored data stays.
  ~EncryptedIndex();
  EncryptedIndex(const EncryptedIndex&) = delete;
  EncryptedIndex& operator=(const EncryptedIndex&) = delete;

  // Deletes every stored item and configuration of the index and disconnects
  // this object: afterwards every operation fails the connection check.
  void DropIndex();

  bool IsTrained() const { return state_.is_trained; }
  const std::string& IndexName() const { return state_.index_name; }
  uint32_t QuantizerVersion() const { return state_.quantizer_version; }
  int32_t CpuThreads() const { return cpu_threads_; }
  bool GpuAccelerated() const { return gpu_accelerate_; }
  // The accessors below read the configuration; on a dropped index they fail
  // the connection check instead.
  std::string IndexTypeName() const;
  const IndexConfig& IndexConfigOf() const;
  uint64_t NLists() const;
  uint64_t Dimension() const;
  std::string MetricName() const;

  // Adopts a trained state, newer centroids or a new list count that another
  // index object stored for the same index. Returns whether the local state
  // was reloaded. Never throws: failures are logged and give false. An index
  // whose configuration store cannot hold configuration (memory) has nothing
  // to reconcile and returns false without a word.
  bool SyncWithStoredConfig();

 private:
  EncryptedIndex(const std::string& index_name, const Key32& index_key,
                 const IndexCoreParams& params, Logger& logger,
                 std::shared_ptr<internal::TelemetryAggregator> telemetry);

  friend class EncryptedIndexTestPeer;

  // Logs at CRITICAL and throws std::runtime_error when the index is dropped.
  void CheckConnected() const;
  // Stores the current configuration (StoredIndexConfig) through the core.
  void PersistConfig();
  // Resizes the core's vocabulary to the configuration's n_lists and logs it.
  void ResizeVocabularyToConfig();

  int32_t cpu_threads_ = 0;
  bool gpu_accelerate_ = false;
  // Name, configuration, matrix lists, trained flag and quantizer version: the
  // part of the index the stored configuration describes.
  IndexState state_;
  Key32 index_key_{};
  bool config_store_holds_config_ = false;
  std::unique_ptr<zorvex::internal::IndexCore> core_;  // null: not connected
  Logger& logger_;
  std::shared_ptr<internal::TelemetryAggregator> telemetry_;
};

}  // namespace zorvex

#endif  // ZORVEX_INDEX_ENCRYPTED_INDEX_H_
