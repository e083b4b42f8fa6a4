/*
 * Stores byte values under 64-bit keys in one SQLite file: a data table shared by several stores,
 * each marked by its own owner number, and a config table of named blobs. The constructor resolves
 * the table names and file path, opens the file for writing, creates or validates the tables and
 * only then prepares every statement once, so later calls just bind and step. Writes of several
 * rows, and reads whose parts must agree, run inside a SqliteTransaction. Failures pass through
 * Guarded, which logs them and rethrows them with the operation's name. A map write is a
 * compare-and-set on a version stored under its own key.
 */
#include "backing_store/sqlite_keystore.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "backing_store/batch_checks.h"
#include "backing_store/sqlite_location.h"
#include "backing_store/store_error.h"
#include "base/logger.h"

namespace zorvex::internal::backing_store {
namespace {

zorvex::Logger& Log() { return zorvex::Logger::CurrentLogger(); }

// SQLite integers are signed 64-bit: keys and identities are stored as the
// same 64 bits read as signed, which maps every unsigned value one to one.
int64_t AsSql(uint64_t value) { return static_cast<int64_t>(value); }
// Reverses AsSql exactly: 2^64-1 is stored as -1 and reads back as 2^64-1.
uint64_t FromSql(int64_t value) { return static_cast<uint64_t>(value); }

// Runs `body`; a failure escaping it is logged once and rethrown as
// "SqliteKeystore <operation> failed: <message>", a StoreError when it was one.
template <typename Body>
auto Guarded(const char* operation, Body&& body) -> decltype(body()) {
  // The return type follows body(), so void bodies and bodies that return a value share this one
  // wrapper.
  try {
    return body();
  } catch (const std::exception& e) {
    const std::string message = std::string("SqliteKeystore ") + operation + " failed: " + e.what();
    Log().Error(message);
    ThrowKeepingKind(e, message);
  }
}

// Throws std::runtime_error, not StoreError. Its callers raise it outside Guarded, so the message
// is logged once and carries no operation prefix.
[[noreturn]] void FailMissingItem(const std::string& name, const std::string& path) {
  const std::string message = "Index name '" + name + "' does not exist in " + path + ".";
  Log().Error(message);
  throw std::runtime_error(message);
}

// The tables as this store creates them. Values live in a plain table whose
// rows are appended in write order, and (owner, key) finds them through a
// small unique index: random 64-bit keys then rewrite only index pages, not
// every page of the values, on each batch.
std::string DataTableSql(const std::string& table) {
  // CreateTables compares this exact text with the statement SQLite kept for the table, so any
  // change to its wording or spacing makes existing files be refused as not matching the expected
  // schema.
  return "CREATE TABLE " + table +
         " (owner INTEGER NOT NULL, key INTEGER NOT NULL, value BLOB NOT NULL,"
         " UNIQUE (owner, key))";
}
std::string ConfigTableSql(const std::string& table) {
  return "CREATE TABLE " + table + " (name TEXT NOT NULL PRIMARY KEY, value BLOB NOT NULL)";
}

// The statement that made `table`, or nothing when there is no such table.
std::optional<std::string> StoredSchema(SqliteDatabase& db, const std::string& table) {
  SqliteStatement statement(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1");
  auto run = statement.Start();
  run.Bind(1, table);
  if (!run.Step()) return std::nullopt;
  return run.Text(0);
}

// Creates the missing tables. A table of one of our names made by anyone
// else (someone's own table, another layout) is refused before anything is
// written, rather than read as ours.
void CreateTables(SqliteDatabase& db, const SqliteTables& tables) {
  // Each table name is paired with the exact statement that should have made it.
  const std::pair<std::string, std::string> wanted[] = {
      {tables.data, DataTableSql(tables.data)}, {tables.config, ConfigTableSql(tables.config)}};
  const auto check = [&](bool after_creation) {
    bool complete = true;
    for (const auto& [table, sql] : wanted) {
      const std::optional<std::string> stored = StoredSchema(db, table);
      // A table of the wanted name with any other creating text is an error; a missing table only
      // marks the set as incomplete.
      if (stored && *stored != sql) {
        throw StoreError("Table " + table + " in " + db.path() +
                                 " exists but does not match the expected schema");
      }
      complete = complete && stored.has_value();
    }
    // After creation, every wanted table must be present; if one is absent, the creation did not
    // take effect.
    if (after_creation && !complete) throw StoreError("Tables missing in " + db.path());
    return complete;
  };
  // When both tables already exist as expected, no write lock is taken, so opening an existing
  // file writes nothing.
  if (check(false)) return;
  SqliteTransaction transaction(db, SqliteTransaction::Kind::kWrite);
  // IF NOT EXISTS: another process may have created them since the check.
  for (const auto& [table, sql] : wanted) {
    // Turns "CREATE TABLE t (...)" into "CREATE TABLE IF NOT EXISTS t (...)": the substring keeps
    // the space before the table name.
    db.Execute("CREATE TABLE IF NOT EXISTS" + sql.substr(std::string("CREATE TABLE").size()));
  }
  transaction.Commit();
  // Checks again after the commit, so a table that another process made with a different layout in
  // between is still refused.
  check(true);
}

}  // namespace

// Prepared once per store and reused by every call.
struct SqliteKeystore::Statements {
  // Each statement embeds the resolved table names and borrows the database, so this struct must
  // not outlive the store's connection.
  Statements(SqliteDatabase& db, const SqliteTables& t)
      : upsert(db, "INSERT INTO " + t.data + " (owner, key, value) VALUES (?1, ?2, ?3)"
                   " ON CONFLICT (owner, key) DO UPDATE SET value = excluded.value"),
        select(db, "SELECT value FROM " + t.data + " WHERE owner = ?1 AND key = ?2"),
        erase(db, "DELETE FROM " + t.data + " WHERE owner = ?1 AND key = ?2"),
        erase_owner(db, "DELETE FROM " + t.data + " WHERE owner = ?1"),
        count(db, "SELECT COUNT(*) FROM " + t.data + " WHERE owner = ?1"),
        keys(db, "SELECT key FROM " + t.data + " WHERE owner = ?1"),
        value_bytes(db, "SELECT COALESCE(SUM(length(value)), 0) FROM " + t.data +
                            " WHERE owner = ?1"),
        config_value_bytes(db, "SELECT COALESCE(SUM(length(value)), 0) FROM " + t.config +
                                   " WHERE name IN (?1, ?2, ?3)"),
        config_upsert(db, "INSERT INTO " + t.config + " (name, value) VALUES (?1, ?2)"
                          " ON CONFLICT (name) DO UPDATE SET value = excluded.value"),
        // RETURNING gives a row only when the row was inserted.
        config_insert_absent(db, "INSERT INTO " + t.config + " (name, value) VALUES (?1, ?2)"
                                 " ON CONFLICT (name) DO NOTHING RETURNING 1"),
        config_select(db, "SELECT value FROM " + t.config + " WHERE name = ?1"),
        // name + "." + a suffix without dots: "ab.cvs" belongs to "ab", while
        // "abc.cvs" and "ab.x.cvs" belong to other indexes.
        config_erase_index(db, "DELETE FROM " + t.config +
                                   " WHERE substr(name, 1, length(?1) + 1) = ?1 || '.'"
                                   " AND instr(substr(name, length(?1) + 2), '.') = 0") {}

  // A Run taken from one of these must end, which resets the statement, before another Run of the
  // same statement starts.
  SqliteStatement upsert;
  SqliteStatement select;
  SqliteStatement erase;
  SqliteStatement erase_owner;
  SqliteStatement count;
  SqliteStatement keys;
  SqliteStatement value_bytes;
  SqliteStatement config_value_bytes;
  SqliteStatement config_upsert;
  SqliteStatement config_insert_absent;
  SqliteStatement config_select;
  SqliteStatement config_erase_index;
};

// The owner number is seed plus role. For example, seed 10 with a role whose value is 1 gives
// owner 11, so stores of different roles keep separate rows in the shared table. The addition
// wraps on overflow.
SqliteKeystore::SqliteKeystore(const zorvex::DBConfig& location, std::string index_name,
                               uint64_t store_seed, StoreRole role)
    : index_name_(std::move(index_name)),
      hashed_index_name_(store_seed + static_cast<uint64_t>(role)),
      role_(role) {
  // The tables must exist before the statements are prepared, since preparing against a missing
  // table fails.
  const SqliteTables tables = SqliteTablesFor(location);
  db_ = SqliteDatabase::OpenForWriting(SqliteFilePath(location));
  CreateTables(*db_, tables);
  statements_ = std::make_unique<Statements>(*db_, tables);
}

SqliteKeystore::~SqliteKeystore() = default;

// Blob copies the bytes before the Run ends and resets the statement, which would invalidate
// SQLite's column pointer.
std::optional<Bytes> SqliteKeystore::Find(uint64_t key) {
  auto run = statements_->select.Start();
  run.Bind(1, AsSql(hashed_index_name_)).Bind(2, AsSql(key));
  if (!run.Step()) return std::nullopt;
  return run.Blob(0);
}

// Not guarded itself: callers wrap it and decide whether it runs inside a transaction. The data is
// bound without a copy and stays alive until the Step here.
void SqliteKeystore::Upsert(uint64_t key, const uint8_t* data, size_t size) {
  auto run = statements_->upsert.Start();
  run.Bind(1, AsSql(hashed_index_name_)).Bind(2, AsSql(key)).Bind(3, data, size);
  run.Step();
}

void SqliteKeystore::BatchPushFixedItems(const std::vector<uint64_t>& keys,
                                         const ByteMatrix& values) {
  Log().Info("Pushing " + std::to_string(keys.size()) + " items to SQLite");
  // The batch is checked before the zero-length early return, so a malformed batch still throws.
  CheckFixedBatch(keys, values, fixed_value_size_, AmountInParentheses);
  // Zero-length rows hold nothing, as in the other stores.
  if (values.row_length == 0) return;
  // One write transaction covers the whole batch: on any throw the transaction's destructor rolls
  // back every row written so far.
  Guarded("BatchPushFixedItems", [&] {
    SqliteTransaction transaction(*db_, SqliteTransaction::Kind::kWrite);
    for (size_t i = 0; i < keys.size(); ++i) Upsert(keys[i], values.Row(i), values.row_length);
    transaction.Commit();
  });
  Log().Info("Items successfully pushed to SQLite");
}

void SqliteKeystore::BatchPushItems(const std::vector<uint64_t>& keys,
                                    const std::vector<Bytes>& values) {
  Log().Info("Pushing " + std::to_string(keys.size()) + " items to SQLite");
  CheckVariableBatch(keys, values);
  Guarded("BatchPushItems", [&] {
    SqliteTransaction transaction(*db_, SqliteTransaction::Kind::kWrite);
    for (size_t i = 0; i < keys.size(); ++i) {
      // An empty value writes nothing, leaving any stored row as it was; PushItem, by contrast,
      // stores an empty blob.
      if (!values[i].empty()) Upsert(keys[i], values[i].data(), values[i].size());
    }
    transaction.Commit();
  });
  Log().Info("Items successfully pushed to SQLite");
}

void SqliteKeystore::PushItem(uint64_t key, const Bytes& value) {
  Log().Info("Pushing item to SQLite with key: " + std::to_string(key));
  Guarded("PushItem", [&] { Upsert(key, value.data(), value.size()); });
  Log().Info("Item successfully pushed to SQLite");
}

bool SqliteKeystore::PushMap(uint64_t map_key, const Bytes& map_value, uint64_t version_key,
                             const uint64_t& expected_version) {
  Log().Info("Pushing map. Expected version: " + std::to_string(expected_version));
  const uint64_t expected = expected_version;
  return Guarded("PushMap", [&] {
    // The write lock is held from the version read to the commit: no other
    // process can slip a version in between.
    SqliteTransaction transaction(*db_, SqliteTransaction::Kind::kWrite);
    const std::optional<Bytes> stored = Find(version_key);
    // A missing version row, or one DecodeMapVersion rejects, counts as 0, so the first push must
    // expect 0. Example: no row and expected 0 writes the map and version 1.
    const uint64_t current = stored ? DecodeMapVersion(*stored).value_or(0) : 0;
    if (current != expected) {
      Log().Warning("Version mismatch: expected " + std::to_string(expected) + ", got " +
                    std::to_string(current));
      // Returning without Commit leaves the transaction open, and its destructor rolls it back;
      // nothing has been written at this point.
      return false;
    }
    // Example: stored 4 and expected 4 writes 5; the next push must then expect 5.
    const Bytes next_version = EncodeMapVersion(current + 1);
    Upsert(map_key, map_value.data(), map_value.size());
    Upsert(version_key, next_version.data(), next_version.size());
    transaction.Commit();
    Log().Info("Map and version successfully pushed to SQLite");
    return true;
  });
}

void SqliteKeystore::BatchDeleteItems(const std::vector<uint64_t>& keys) {
  Log().Info("Deleting " + std::to_string(keys.size()) + " items from SQLite");
  // An empty list returns before any transaction is begun.
  if (keys.empty()) return;
  Guarded("BatchDeleteItems", [&] {
    SqliteTransaction transaction(*db_, SqliteTransaction::Kind::kWrite);
    for (uint64_t key : keys) {
      auto run = statements_->erase.Start();
      run.Bind(1, AsSql(hashed_index_name_)).Bind(2, AsSql(key));
      run.Step();
    }
    transaction.Commit();
  });
  Log().Info("Items successfully deleted from SQLite");
}

void SqliteKeystore::DeleteItem(uint64_t key) {
  Log().Info("Deleting item from SQLite with key: " + std::to_string(key));
  Guarded("DeleteItem", [&] {
    auto run = statements_->erase.Start();
    run.Bind(1, AsSql(hashed_index_name_)).Bind(2, AsSql(key));
    run.Step();
  });
}

Bytes SqliteKeystore::GetItem(uint64_t key) {
  Log().Info("Getting item from SQLite");
  // A missing key and a stored empty value both come back as empty Bytes.
  return Guarded("GetItem", [&] { return Find(key).value_or(Bytes()); });
}

std::pair<Bytes, uint64_t> SqliteKeystore::GetMap(uint64_t map_key, uint64_t version_key) {
  Log().Info("Getting map and version from SQLite");
  return Guarded("GetMap", [&] {
    // One snapshot, so the map and its version belong together.
    SqliteTransaction transaction(*db_, SqliteTransaction::Kind::kRead);
    // A missing map reads as empty, and a missing or undecodable version reads as 0.
    Bytes map = Find(map_key).value_or(Bytes());
    const std::optional<Bytes> version = Find(version_key);
    uint64_t number = 0;
    if (version) {
      if (auto decoded = DecodeMapVersion(*version)) {
        number = *decoded;
      } else {
        Log().Warning("Version data has incorrect size");
      }
    }
    // Committing a read transaction just ends its snapshot.
    transaction.Commit();
    return std::make_pair(std::move(map), number);
  });
}

ByteMatrix SqliteKeystore::BatchGetItems(const std::vector<uint64_t>& keys) {
  Log().Info("Getting " + std::to_string(keys.size()) + " items from SQLite");
  if (keys.empty()) {
    Log().Warning("No keys provided for batch retrieval");
    return ByteMatrix();
  }
  return Guarded("BatchGetItems", [&] {
    // Every row is fixed_value_size_ wide. A missing key leaves its row as constructed. A longer
    // stored value is cut and a shorter one fills only the front: with width 8 and 5 stored bytes,
    // the first 5 are copied.
    ByteMatrix result(keys.size(), fixed_value_size_);
    SqliteTransaction transaction(*db_, SqliteTransaction::Kind::kRead);
    for (size_t i = 0; i < keys.size(); ++i) {
      auto run = statements_->select.Start();
      run.Bind(1, AsSql(hashed_index_name_)).Bind(2, AsSql(keys[i]));
      if (!run.Step()) continue;
      const uint8_t* data = run.BlobData(0);
      const size_t size = std::min<size_t>(run.BlobSize(0), fixed_value_size_);
      if (size > 0) std::memcpy(result.Row(i), data, size);
    }
    transaction.Commit();
    return result;
  });
}

std::vector<Bytes> SqliteKeystore::BatchGetVariable(const std::vector<uint64_t>& keys) {
  Log().Info("Getting " + std::to_string(keys.size()) + " items from SQLite");
  if (keys.empty()) {
    Log().Warning("No keys provided for batch retrieval");
    return {};
  }
  return Guarded("BatchGetVariable", [&] {
    // A key with no row leaves its slot empty.
    std::vector<Bytes> result(keys.size());
    SqliteTransaction transaction(*db_, SqliteTransaction::Kind::kRead);
    for (size_t i = 0; i < keys.size(); ++i) {
      auto run = statements_->select.Start();
      run.Bind(1, AsSql(hashed_index_name_)).Bind(2, AsSql(keys[i]));
      if (run.Step()) result[i] = run.Blob(0);
    }
    transaction.Commit();
    return result;
  });
}

// Thrown outside Guarded, so the message is neither prefixed nor logged twice.
void SqliteKeystore::RequireConfigRole() const {
  if (role_ != StoreRole::kConfig) {
    Log().Error("Cannot store config items in a non-config keystore");
    throw std::invalid_argument("Cannot store config items in a non-config keystore");
  }
}

void SqliteKeystore::PushConfigItem(const std::string& name, const Bytes& value) {
  RequireConfigRole();
  Guarded("PushConfigItem", [&] {
    auto run = statements_->config_upsert.Start();
    run.Bind(1, name).Bind(2, value);
    run.Step();
  });
}

// True only when the name was new; an existing value is left untouched and false is returned.
bool SqliteKeystore::InsertConfigItemIfAbsent(const std::string& name, const Bytes& value) {
  RequireConfigRole();
  return Guarded("InsertConfigItemIfAbsent", [&] {
    auto run = statements_->config_insert_absent.Start();
    run.Bind(1, name).Bind(2, value);
    // The returned row means the insert happened; stepping on to the end
    // completes the statement (a step after its end would run it again).
    const bool inserted = run.Step();
    if (inserted) run.Step();
    return inserted;
  });
}

Bytes SqliteKeystore::LoadConfigItem(const std::string& name) {
  // The lambda reports absence as nullopt, so the "does not exist" failure is raised after Guarded
  // rather than being wrapped by it.
  std::optional<Bytes> value = Guarded("LoadConfigItem", [&]() -> std::optional<Bytes> {
    auto run = statements_->config_select.Start();
    run.Bind(1, name);
    if (!run.Step()) return std::nullopt;
    return run.Blob(0);
  });
  if (!value) FailMissingItem(name, db_->path());
  return std::move(*value);
}

// Unlike the push methods, this read does not require the config role.
bool SqliteKeystore::ConfigItemExists(const std::string& name) {
  return Guarded("ConfigItemExists", [&] {
    auto run = statements_->config_select.Start();
    run.Bind(1, name);
    return run.Step();
  });
}

// One write transaction removes every data row of this owner and, for a config store, every config
// entry belonging to this index name. The inner braces end the first Run before the second
// statement runs.
void SqliteKeystore::DeleteIndex() {
  Log().Info("Deleting index from SQLite");
  Guarded("DeleteIndex", [&] {
    SqliteTransaction transaction(*db_, SqliteTransaction::Kind::kWrite);
    {
      auto run = statements_->erase_owner.Start();
      run.Bind(1, AsSql(hashed_index_name_));
      run.Step();
    }
    if (role_ == StoreRole::kConfig) {
      auto run = statements_->config_erase_index.Start();
      run.Bind(1, index_name_);
      run.Step();
    }
    transaction.Commit();
  });
  Log().Info("Index successfully deleted from SQLite");
}

// COUNT(*) always yields one row, so Step's result needs no check.
uint64_t SqliteKeystore::CountItems() {
  return Guarded("CountItems", [&] {
    auto run = statements_->count.Start();
    run.Bind(1, AsSql(hashed_index_name_));
    run.Step();
    return FromSql(run.Int64(0));
  });
}

uint64_t SqliteKeystore::ValueBytes() {
  return Guarded("ValueBytes", [&] {
    auto run = statements_->value_bytes.Start();
    run.Bind(1, AsSql(hashed_index_name_));
    run.Step();
    // COALESCE turns the sum over an owner with no rows into 0 rather than NULL, which would
    // otherwise read as 0 only by accident of the column conversion.
    uint64_t total = FromSql(run.Int64(0));
    if (role_ == StoreRole::kConfig) {
      // Config stores add the sizes of the config entries named by this index plus each suffix.
      static_assert(std::size(kConfigSuffixes) == 3, "the IN list names three items");
      // Bound without a copy: the names must outlive the statement's run.
      const std::string names[] = {index_name_ + kConfigSuffixes[0],
                                   index_name_ + kConfigSuffixes[1],
                                   index_name_ + kConfigSuffixes[2]};
      auto config = statements_->config_value_bytes.Start();
      for (int i = 0; i < 3; ++i) config.Bind(i + 1, names[i]);
      config.Step();
      total += FromSql(config.Int64(0));
    }
    return total;
  });
}

std::vector<uint64_t> SqliteKeystore::GetAllKeys() {
  return Guarded("GetAllKeys", [&] {
    std::vector<uint64_t> keys;
    auto run = statements_->keys.Start();
    run.Bind(1, AsSql(hashed_index_name_));
    while (run.Step()) keys.push_back(FromSql(run.Int64(0)));
    return keys;
  });
}

// Sets the width that BatchPushFixedItems checks against and that BatchGetItems gives each row.
void SqliteKeystore::SetKeySize(const uint64_t& size) { fixed_value_size_ = size; }

// Opens the file without creating it: no file, or no config table, yields an empty list. Each name
// ending in ".cvs" with at least one character before the suffix gives one index name. For
// example, "ab.cvs" gives "ab" and ".cvs" alone is skipped. The order follows the full stored
// names.
std::vector<std::string> ListSqliteIndexNames(const zorvex::DBConfig& config_location) {
  const SqliteTables tables = SqliteTablesFor(config_location);
  const std::string path = SqliteFilePath(config_location);
  return Guarded("ListIndexNames", [&] {
    std::vector<std::string> names;
    std::unique_ptr<SqliteDatabase> db = SqliteDatabase::OpenExisting(path);
    if (db == nullptr || !db->HasTable(tables.config)) return names;
    static const std::string kSuffix = ".cvs";
    SqliteStatement statement(*db, "SELECT name FROM " + tables.config + " ORDER BY name");
    auto run = statement.Start();
    while (run.Step()) {
      const std::string name = run.Text(0);
      if (name.size() > kSuffix.size() &&
          name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
        names.push_back(name.substr(0, name.size() - kSuffix.size()));
      }
    }
    return names;
  });
}

// Checks for the entry without creating the file or tables. A missing file, table or entry fails
// with the same message that LoadConfigItem gives, and errors raised inside are reported under the
// LoadConfigItem operation name.
void RequireSqliteConfigItem(const zorvex::DBConfig& config_location, const std::string& name) {
  const SqliteTables tables = SqliteTablesFor(config_location);
  const std::string path = SqliteFilePath(config_location);
  const bool stored = Guarded("LoadConfigItem", [&] {
    std::unique_ptr<SqliteDatabase> db = SqliteDatabase::OpenExisting(path);
    if (db == nullptr || !db->HasTable(tables.config)) return false;
    SqliteStatement statement(*db, "SELECT 1 FROM " + tables.config + " WHERE name = ?1");
    auto run = statement.Start();
    run.Bind(1, name);
    return run.Step();
  });
  if (!stored) FailMissingItem(name, path);
}

}  // namespace zorvex::internal::backing_store
