// SqliteKeystore: the Keystore kept in a local database file, chosen for the
// SQLITE location kind. The location's connection string is the file's path
// (created with its folders when missing); its table name T (default
// "zorvex") names two tables in the file: T_data holds every store's values,
// each row owned by (store identity, key), and T_config holds configuration
// items by name. Several indexes, several stores and several processes can
// therefore share one file without seeing each other's rows.
//
// Every write is one transaction: a batch is stored whole or not at all, and
// PushMap's compare-and-set holds the file's write lock from the version read
// to the commit, so of several processes offering the same expected version
// exactly one wins. A committed write survives a crash.
//
// Thread safety: none; one store object, one connection, one thread at a time.
// Failures throw std::runtime_error "SqliteKeystore <operation> failed: " +
// SQLite's message, logged at ERROR through the process-wide current Logger,
// which also receives the progress lines.
#ifndef ZORVEX_BACKING_STORE_SQLITE_KEYSTORE_H_
#define ZORVEX_BACKING_STORE_SQLITE_KEYSTORE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backing_store/keystore.h"
#include "backing_store/sqlite_database.h"
#include "base/db_config.h"

namespace zorvex::internal::backing_store {

class SqliteKeystore final : public Keystore {
 public:
  // The store's identity is store_seed + role (wrapping modulo 2^64). Throws
  // std::invalid_argument for a missing path or an invalid table name, and
  // std::runtime_error, changing nothing in the file, when it cannot be opened
  // for writing (folder not creatable, read-only, not a database) or holds a
  // table of one of our names with other columns.
  SqliteKeystore(const zorvex::DBConfig& location, std::string index_name, uint64_t store_seed,
                 StoreRole role);
  ~SqliteKeystore() override;

  void BatchPushFixedItems(const std::vector<uint64_t>& keys, const ByteMatrix& values) override;
  void BatchPushItems(const std::vector<uint64_t>& keys, const std::vector<Bytes>& values) override;
  void PushItem(uint64_t key, const Bytes& value) override;
  bool PushMap(uint64_t map_key, const Bytes& map_value, uint64_t version_key,
               const uint64_t& expected_version) override;
  void BatchDeleteItems(const std::vector<uint64_t>& keys) override;
  void DeleteItem(uint64_t key) override;
  Bytes GetItem(uint64_t key) override;
  std::pair<Bytes, uint64_t> GetMap(uint64_t map_key, uint64_t version_key) override;
  // A stored value longer than the fixed value size is cut, a shorter one
  // padded with zero bytes.
  ByteMatrix BatchGetItems(const std::vector<uint64_t>& keys) override;
  std::vector<Bytes> BatchGetVariable(const std::vector<uint64_t>& keys) override;
  // Only the config-role store keeps configuration items; other roles throw
  // std::invalid_argument. A missing item fails LoadConfigItem.
  void PushConfigItem(const std::string& name, const Bytes& value) override;
  Bytes LoadConfigItem(const std::string& name) override;
  bool ConfigItemExists(const std::string& name) override;
  // One statement, so the file's write lock makes it atomic across processes.
  // Config role only, as PushConfigItem.
  bool InsertConfigItemIfAbsent(const std::string& name, const Bytes& value) override;
  // Removes this identity's rows; the config-role store also removes the
  // configuration items of its index name (name + "." + a suffix without
  // dots), and nothing of an index whose name merely starts the same.
  void DeleteIndex() override;
  uint64_t CountItems() override;
  uint64_t ValueBytes() override;
  std::vector<uint64_t> GetAllKeys() override;
  void SetKeySize(const uint64_t& size) override;

 private:
  struct Statements;

  // Throws std::invalid_argument (logged) unless this is the config-role store.
  void RequireConfigRole() const;
  // The current value of `key`, read inside the caller's transaction.
  std::optional<Bytes> Find(uint64_t key);
  void Upsert(uint64_t key, const uint8_t* data, size_t size);

  uint64_t fixed_value_size_ = kDefaultFixedValueSize;
  std::unique_ptr<SqliteDatabase> db_;
  std::string index_name_;
  uint64_t hashed_index_name_;
  StoreRole role_;
  // Declared after the connection, so destroyed before it.
  std::unique_ptr<Statements> statements_;
};

// The names of the indexes whose configuration a SQLITE config location holds
// (items named name + ".cvs"), in name order. A file or table that does not
// exist yet holds none; a file that cannot be read throws std::runtime_error.
std::vector<std::string> ListSqliteIndexNames(const zorvex::DBConfig& config_location);

// Throws std::runtime_error "Index name '<name>' does not exist in <path>."
// (logged at ERROR), as LoadConfigItem does, unless the SQLITE config location
// holds an item of that name. Creates nothing: loading an index that is not
// there leaves no file, folder or table behind.
void RequireSqliteConfigItem(const zorvex::DBConfig& config_location, const std::string& name);

}  // namespace zorvex::internal::backing_store

#endif  // ZORVEX_BACKING_STORE_SQLITE_KEYSTORE_H_
