// Client: the entry object. It holds the storage locations of the indexes it
// creates or loads, the edition's thread and GPU limits, and one telemetry
// aggregator that it shares with every index it returns (those indexes stay
// usable after the client is gone). Constructing a client never waits on the
// network. A client takes no locks: use one from one thread at a time.
#ifndef ZORVEX_CLIENT_CLIENT_H_
#define ZORVEX_CLIENT_CLIENT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/db_config.h"
#include "index/index_config.h"
#include "base/logger.h"
#include "index/encrypted_index.h"
#include "telemetry/telemetry_aggregator.h"

namespace zorvex {

class Client {
 public:
  using Key32 = EncryptedIndex::Key32;

  static constexpr int32_t kMaxCpuThreads = 4;

  // Caps the thread count at kMaxCpuThreads and turns GPU acceleration off,
  // warning on standard error for each; a REDIS location, or SQLITE and MEMORY
  // locations together, throw std::invalid_argument. A relative SQLITE file
  // path is resolved here, once, against `working_dir` (else the current
  // directory). `telemetry_endpoint` is the build's unless a test supplies its
  // own.
  Client(std::string api_key, DBConfig index_location, DBConfig config_location,
         DBConfig items_location, int32_t cpu_threads, bool gpu_accelerate,
         internal::TelemetryEndpoint telemetry_endpoint = {});
  Client(std::string api_key, DBConfig index_location, DBConfig config_location,
         DBConfig items_location, int32_t cpu_threads, bool gpu_accelerate,
         std::string working_dir, internal::TelemetryEndpoint telemetry_endpoint = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A new index. Validates, in order: name length (at most 255), non-empty
  // name, a key that is not all zeros, n_lists above 0, and the metric (the
  // `metric` argument when given, else the configuration's); each failure is
  // std::invalid_argument. Failures of the index itself come as
  // std::runtime_error "Failed to create index: " + message. With `metric` the
  // index gets a fresh IVF-Flat configuration of n_lists 1. A null `logger`
  // selects the process-wide one, reset to ERROR on the console.
  std::unique_ptr<EncryptedIndex> CreateIndex(const std::string& index_name,
                                              const Key32& index_key,
                                              const IndexConfig& index_config,
                                              std::optional<uint64_t> max_cache_size,
                                              std::optional<DistanceMetric> metric,
                                              Logger* logger);
  // The same with a default configuration: dimension detected at the first upsert.
  std::unique_ptr<EncryptedIndex> CreateIndex(const std::string& index_name,
                                              const Key32& index_key,
                                              std::optional<uint64_t> max_cache_size,
                                              std::optional<DistanceMetric> metric,
                                              Logger* logger);
  // A stored index. Indexes in memory cannot be loaded (std::invalid_argument).
  std::unique_ptr<EncryptedIndex> LoadIndex(const std::string& index_name,
                                            const Key32& index_key,
                                            std::optional<uint64_t> max_cache_size,
                                            Logger* logger);
  // Index names in a SQLITE configuration location, in name order; else in
  // the PostgreSQL configuration table, sorted. Another index location throws
  // std::invalid_argument; a failed listing throws what the store reported
  // (see ListSqliteIndexNames and ListIndexNames).
  std::vector<std::string> ListIndexes() const;

  // Copy and key rotation of a stored index (see EncryptedIndex::CopyTo and
  // RotateKey; docs/concurrency.md). A copy loads `index_name` with
  // `index_key` from this client's locations and writes it to `to` (a
  // relative SQLite path resolved as the client's are) under `new_name` and
  // `new_key` (null: the same), returning the copy's object; the
  // configuration items go to `to_config`.
  // A memory index is copied through its object (it cannot be loaded). `to`
  // may not be REDIS; the destination name may not exist there.
  std::unique_ptr<EncryptedIndex> CopyIndex(const std::string& index_name, const Key32& index_key,
                                            const DBConfig& to, const DBConfig& to_config,
                                            const std::optional<std::string>& new_name,
                                            const Key32* new_key, Logger* logger,
                                            const ProgressCallback& progress);
  // Rotates the key of the stored index from `index_key` to `new_key`. Also
  // finishes a rotation that was killed: when `index_key` opens the index no
  // more but `new_key` does, the remaining steps run.
  void RotateKey(const std::string& index_name, const Key32& index_key, const Key32& new_key,
                 Logger* logger, const ProgressCallback& progress);

  const DBConfig& IndexLocation() const { return index_location_; }
  const DBConfig& ConfigLocation() const { return config_location_; }
  const DBConfig& ItemsLocation() const { return items_location_; }
  int32_t GetCpuThreads() const { return cpu_threads_; }
  bool IsGpuEnabled() const { return gpu_accelerate_; }
  const std::optional<std::string>& WorkingDir() const { return working_dir_; }

 private:
  Client(std::string api_key, DBConfig index_location, DBConfig config_location,
         DBConfig items_location, int32_t cpu_threads, bool gpu_accelerate,
         internal::TelemetryEndpoint telemetry_endpoint, std::optional<std::string> working_dir);
  // The creation record shared by CreateIndex and LoadIndex.
  EncryptedIndex::IndexCoreParams CoreParams(const std::string& index_name, const Key32& index_key,
                                             std::optional<uint64_t> max_cache_size) const;

  DBConfig index_location_;
  DBConfig config_location_;
  DBConfig items_location_;
  DBConfig data_location_;
  std::string api_key_;
  int32_t cpu_threads_ = 0;
  bool gpu_accelerate_ = false;
  std::optional<std::string> working_dir_;
  std::shared_ptr<internal::TelemetryAggregator> telemetry_;
};

}  // namespace zorvex

#endif  // ZORVEX_CLIENT_CLIENT_H_
