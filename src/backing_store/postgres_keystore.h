// PostgresKeystore: the Keystore of the POSTGRES location kind, over one libpq
// connection per store object. Values live in the table the DBConfig names
// (layouts in postgres_schema.h); several stores, of one index or of many, may
// share a table, each owning only the rows of its identity, so nothing one
// store does is seen by another. The config store keeps configuration items
// by name in a table of its own layout.
//
// Every value reaches the server as a statement parameter; only the table
// name, checked to be a plain identifier, is part of statement text. Reads
// report database failures (they never pass for absent data). Batch pushes
// are one transaction: all or nothing. PushMap is a compare-and-set made
// atomic by the database under a transaction-scoped advisory lock keyed by the
// store identity, so writers of one index queue and other indexes do not.
// A dropped connection is re-opened once at the next statement (see
// postgres_connection.h); the password never appears in a message.
//
// Thread safety: none; a store object is used by one thread at a time.
// Progress and problems go to the process-wide current Logger.
#ifndef ZORVEX_BACKING_STORE_POSTGRES_KEYSTORE_H_
#define ZORVEX_BACKING_STORE_POSTGRES_KEYSTORE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backing_store/keystore.h"
#include "backing_store/postgres_connection.h"
#include "base/db_config.h"

namespace zorvex::internal::backing_store {

class PostgresKeystore final : public Keystore {
 public:
  // Connects, then creates the table when missing and checks its layout. A
  // missing connection string or table name, or a table name that is not a
  // plain identifier, throws std::invalid_argument; a failed connection
  // std::runtime_error "Postgres connection error: " + message (CRITICAL).
  // The identity is (store_seed + role) with bit 63 cleared.
  PostgresKeystore(const zorvex::DBConfig& location, std::string index_name,
                   uint64_t store_seed, StoreRole role);

  void BatchPushFixedItems(const std::vector<uint64_t>& keys, const ByteMatrix& values) override;
  void BatchPushItems(const std::vector<uint64_t>& keys, const std::vector<Bytes>& values) override;
  void PushItem(uint64_t key, const Bytes& value) override;
  // Database failures are logged and answered with false, like a lost race.
  bool PushMap(uint64_t map_key, const Bytes& map_value, uint64_t version_key,
               const uint64_t& expected_version) override;
  void BatchDeleteItems(const std::vector<uint64_t>& keys) override;
  void DeleteItem(uint64_t key) override;
  Bytes GetItem(uint64_t key) override;
  // A version value of at least 8 bytes is read from its first 8; else 0.
  std::pair<Bytes, uint64_t> GetMap(uint64_t map_key, uint64_t version_key) override;
  // Stored values longer than the fixed size are cut, shorter ones zero-padded.
  ByteMatrix BatchGetItems(const std::vector<uint64_t>& keys) override;
  std::vector<Bytes> BatchGetVariable(const std::vector<uint64_t>& keys) override;
  // Config role only (else std::invalid_argument).
  void PushConfigItem(const std::string& name, const Bytes& value) override;
  // A name not stored throws std::runtime_error.
  Bytes LoadConfigItem(const std::string& name) override;
  bool ConfigItemExists(const std::string& name) override;
  // One INSERT ... ON CONFLICT DO NOTHING: the primary key decides the winner.
  // Config role only, as PushConfigItem.
  bool InsertConfigItemIfAbsent(const std::string& name, const Bytes& value) override;
  // The config store removes exactly its index's configuration items.
  void DeleteIndex() override;
  // For the config store: how many of its index's configuration items exist.
  uint64_t CountItems() override;
  uint64_t ValueBytes() override;
  std::vector<uint64_t> GetAllKeys() override;
  void SetKeySize(const uint64_t& size) override;

  uint64_t identity() const { return hashed_index_name_; }
  // The server process of this store's connection (tests break it on purpose).
  int backend_pid() const { return connection_->backend_pid(); }

 private:
  // One row of a batch push; the value bytes are borrowed from the caller.
  struct Row {
    uint64_t key;
    const uint8_t* value;
    size_t size;
  };

  // The chunked transactional insert shared by both batch pushes.
  void InsertRows(std::vector<Row> rows);
  std::string InsertStatement(size_t rows) const;
  // Fetches `keys` in bounded chunks and calls sink(i, bytes, size) for every
  // requested position i whose key is stored.
  template <typename Sink>
  void BatchRead(const std::vector<uint64_t>& keys, Sink&& sink);
  // Keys [begin, end) as $1 (one text[] in binary, encoded in `array`, which
  // must outlive the call) and the identity as $2.
  PgParams KeyChunkParams(const std::vector<uint64_t>& keys, size_t begin, size_t end,
                          PgArray& array) const;
  // INSERT of a configuration item followed by `on_conflict` (after
  // "ON CONFLICT (index_name) "); config role only (else std::invalid_argument).
  PgResult InsertConfigItem(const std::string& name, const Bytes& value,
                            const std::string& on_conflict);
  // The names of this index's configuration items (kConfigSuffixes), as
  // three parameters.
  PgParams ConfigItemNames() const;
  // One aggregate over this store's rows: `config_sum` over the config
  // table's config column for the config role, else `value_sum` over this
  // identity's rows; a failure throws with `failure` and the server's text.
  uint64_t AggregateRows(const std::string& config_sum, const std::string& value_sum,
                         const std::string& failure);

  uint64_t fixed_value_size_ = kDefaultFixedValueSize;
  std::unique_ptr<PostgresConnection> connection_;
  std::string index_name_;
  uint64_t hashed_index_name_;
  std::string table_name_;  // a plain identifier in lower case
  StoreRole role_;
  std::string identity_text_;  // hashed_index_name_ in decimal
  std::string table_;          // table_name_ quoted, as statements use it
  std::string full_chunk_insert_;
};

// The names of the indexes whose front configuration items (name + ".cvs")
// the configuration table of `config_location` holds, sorted. Opens and closes
// its own connection. A missing or invalid table name or connection string
// throws std::invalid_argument; an unreachable server or an unreadable table
// std::runtime_error with the server's message.
std::vector<std::string> ListIndexNames(const zorvex::DBConfig& config_location);

}  // namespace zorvex::internal::backing_store

#endif  // ZORVEX_BACKING_STORE_POSTGRES_KEYSTORE_H_
