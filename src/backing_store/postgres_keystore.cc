#include "backing_store/postgres_keystore.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "backing_store/batch_checks.h"
#include "backing_store/postgres_schema.h"
#include "backing_store/store_error.h"
#include "base/little_endian.h"
#include "base/logger.h"

namespace zorvex::internal::backing_store {
namespace {

// Rows per INSERT statement of a batch push (three parameters each).
constexpr size_t kInsertChunkRows = 1000;
// Keys per statement of a batch read or delete, sent as one array parameter.
constexpr size_t kKeyChunk = 10000;
// Enough for any unsigned 64-bit number in decimal and a terminating NUL.
constexpr size_t kKeyTextSize = 21;
constexpr int kPushMapTimeoutMs = 3000;

zorvex::Logger& Log() { return zorvex::Logger::CurrentLogger(); }

template <typename Error = StoreError>
[[noreturn]] void Fail(const std::string& message) {
  Log().Error(message);
  throw Error(message);
}

// Writes `key` in decimal at `out` (kKeyTextSize bytes) with a terminating NUL;
// returns the number of digits.
size_t KeyText(uint64_t key, char* out) {
  const auto end = std::to_chars(out, out + kKeyTextSize - 1, key).ptr;
  *end = '\0';
  return static_cast<size_t>(end - out);
}

uint64_t ParseKey(const char* text, int size) {
  uint64_t key = 0;
  const auto [end, error] = std::from_chars(text, text + size, key);
  if (error != std::errc() || end != text + size) {
    Fail("Invalid key in Postgres table: " + std::string(text, size));
  }
  return key;
}

}  // namespace

PostgresKeystore::PostgresKeystore(const zorvex::DBConfig& location, std::string index_name,
                                   uint64_t store_seed, StoreRole role)
    : index_name_(std::move(index_name)),
      hashed_index_name_((store_seed + static_cast<uint64_t>(role)) & ~(uint64_t{1} << 63)),
      table_name_(PlainTableName(location.table_name)),
      role_(role),
      identity_text_(std::to_string(hashed_index_name_)),
      table_(QuotedTable(table_name_)) {
  if (!location.connection_string) {
    throw std::invalid_argument("Database connection string is missing in the configuration.");
  }
  try {
    connection_ = std::make_unique<PostgresConnection>(*location.connection_string);
  } catch (const std::runtime_error& e) {
    const std::string message = std::string("Postgres connection error: ") + e.what();
    Log().Critical(message);
    throw StoreError(message);
  }
  EnsureTable(*connection_, table_name_,
              role_ == StoreRole::kConfig ? TableLayout::kConfig : TableLayout::kData);
  full_chunk_insert_ = InsertStatement(kInsertChunkRows);
}

std::string PostgresKeystore::InsertStatement(size_t rows) const {
  std::string sql = "INSERT INTO " + table_ + " (key, value, index_name) VALUES ";
  for (size_t j = 0; j < rows; ++j) {
    if (j > 0) sql += ", ";
    sql += "($" + std::to_string(3 * j + 1) + ", $" + std::to_string(3 * j + 2) + ", $" +
           std::to_string(3 * j + 3) + ")";
  }
  return sql + " ON CONFLICT (index_name, key) DO UPDATE SET value = EXCLUDED.value;";
}

void PostgresKeystore::InsertRows(std::vector<Row> rows) {
  // A repeated key keeps its last value; one statement may not touch a row twice.
  std::unordered_set<uint64_t> seen(rows.size());
  size_t kept = rows.size();
  for (size_t i = rows.size(); i-- > 0;) {
    if (seen.insert(rows[i].key).second) rows[--kept] = rows[i];
  }
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(kept));
  if (rows.empty()) return;

  const PgResult begun = connection_->Begin();
  if (!begun.command_ok()) Fail("Postgres BEGIN transaction error: " + begun.error());
  try {
    std::vector<char> key_texts(kInsertChunkRows * kKeyTextSize);
    for (size_t begin = 0; begin < rows.size(); begin += kInsertChunkRows) {
      const size_t end = std::min(rows.size(), begin + kInsertChunkRows);
      PgParams params;
      for (size_t i = begin; i < end; ++i) {
        char* text = &key_texts[(i - begin) * kKeyTextSize];
        KeyText(rows[i].key, text);
        params.AddBorrowedText(text);
        params.AddBinary(rows[i].value, rows[i].size);
        params.AddBorrowedText(identity_text_.c_str());
      }
      // The full chunk, sent again and again, is parsed and planned once per
      // session; the last, shorter one of a batch is sent as it is.
      const PgResult inserted = end - begin == kInsertChunkRows
                                    ? connection_->ExecPrepared(full_chunk_insert_, params)
                                    : connection_->Exec(InsertStatement(end - begin), params);
      if (!inserted.command_ok()) Fail("Postgres query execution failed: " + inserted.error());
    }
    const PgResult committed = connection_->Commit();
    if (!committed.command_ok()) Fail("Postgres COMMIT transaction error: " + committed.error());
  } catch (const std::exception&) {
    connection_->Rollback();
    Fail("Error executing Batch Push. Rolling back transaction.");
  }
}

void PostgresKeystore::BatchPushFixedItems(const std::vector<uint64_t>& keys,
                                           const ByteMatrix& values) {
  const uint64_t n = keys.size();
  Log().Info("Pushing " + std::to_string(n) + " items to Postgres");
  CheckFixedBatch(keys, values, fixed_value_size_, AmountInParentheses);
  std::vector<Row> rows(n);
  for (uint64_t i = 0; i < n; ++i) rows[i] = {keys[i], values.Row(i), values.row_length};
  InsertRows(std::move(rows));
  Log().Info("Items successfully pushed to Postgres");
}

void PostgresKeystore::BatchPushItems(const std::vector<uint64_t>& keys,
                                      const std::vector<Bytes>& values) {
  const uint64_t n = keys.size();
  Log().Info("Pushing " + std::to_string(n) + " items to Postgres");
  CheckVariableBatch(keys, values);
  std::vector<Row> rows;
  rows.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    if (!values[i].empty()) rows.push_back({keys[i], values[i].data(), values[i].size()});
  }
  InsertRows(std::move(rows));
  Log().Info("Items successfully pushed to Postgres");
}

void PostgresKeystore::PushItem(uint64_t key, const Bytes& value) {
  Log().Info("Postgres push_item key: " + std::to_string(key));
  PgParams params;
  params.AddText(std::to_string(key));
  params.AddBinary(value.data(), value.size());
  params.AddBorrowedText(identity_text_.c_str());
  const PgResult result = connection_->Exec(InsertStatement(1), params);
  if (!result.command_ok()) Fail("Postgres put_item error: " + result.error());
  Log().Info("Item successfully pushed to Postgres");
}

bool PostgresKeystore::PushMap(uint64_t map_key, const Bytes& map_value, uint64_t version_key,
                               const uint64_t& expected_version) {
  const uint64_t expected = expected_version;
  const uint64_t next = expected + 1;
  Log().Info("Postgres push_map expected_version: " + std::to_string(expected));
  try {
    // Without a transaction the lock below would end with its own statement
    // and leave the update unguarded, so a failed BEGIN fails the push.
    const PgResult begun = connection_->Begin();
    if (!begun.command_ok()) {
      throw StoreError("Failed to begin transaction: " + begun.error());
    }
    const PgResult isolation = connection_->Exec("SET TRANSACTION ISOLATION LEVEL READ COMMITTED");
    if (!isolation.command_ok()) {
      throw StoreError("Failed to set isolation level: " + isolation.error());
    }
    const PgResult timeout = connection_->Exec("SET LOCAL statement_timeout = '" +
                                               std::to_string(kPushMapTimeoutMs) + "'");
    if (!timeout.command_ok()) {
      throw StoreError("Failed to set timeout: " + timeout.error());
    }
    // Keyed by the store identity: writers of this index queue, other indexes do not.
    PgParams lock_params;
    lock_params.AddBorrowedText(identity_text_.c_str());
    const PgResult lock = connection_->Exec("SELECT pg_advisory_xact_lock($1)", lock_params);
    if (!lock.tuples_ok()) throw StoreError("Failed to acquire lock: " + lock.error());

    const std::string& t = table_;
    const std::string sql =
        "WITH version_check AS (  SELECT     CASE       WHEN NOT EXISTS (SELECT 1 FROM " + t +
        " WHERE key = $4 AND index_name = $3)       THEN ($5 = '\\x0000000000000000'::bytea)"
        "       ELSE EXISTS (        SELECT 1 FROM " + t +
        "         WHERE key = $4 AND index_name = $3 AND value = $5      )     END as "
        "version_matches), map_upsert AS (  INSERT INTO " + t +
        " (key, value, index_name)   SELECT $1, $2, $3   FROM version_check   WHERE "
        "version_matches = true   ON CONFLICT (index_name, key) DO UPDATE SET     value = "
        "EXCLUDED.value   WHERE EXISTS (SELECT 1 FROM version_check WHERE version_matches = "
        "true)   RETURNING 1), version_upsert AS (  INSERT INTO " + t +
        " (key, value, index_name)   SELECT $4, $6, $3   FROM version_check   WHERE "
        "version_matches = true AND EXISTS (SELECT 1 FROM map_upsert)   ON CONFLICT (index_name, "
        "key) DO UPDATE SET     value = EXCLUDED.value   WHERE EXISTS (SELECT 1 FROM "
        "version_check WHERE version_matches = true)   RETURNING 1) SELECT   EXISTS (SELECT 1 "
        "FROM version_upsert) as success,   (SELECT version_matches FROM version_check) as "
        "version_ok;";
    const Bytes expected_bytes = EncodeMapVersion(expected);
    const Bytes next_bytes = EncodeMapVersion(next);
    PgParams params;
    params.AddText(std::to_string(map_key));
    params.AddBinary(map_value.data(), map_value.size());
    params.AddBorrowedText(identity_text_.c_str());
    params.AddText(std::to_string(version_key));
    params.AddBinary(expected_bytes.data(), expected_bytes.size());
    params.AddBinary(next_bytes.data(), next_bytes.size());
    const PgResult update = connection_->ExecPrepared(sql, params);
    if (!update.tuples_ok() || update.rows() < 1) {
      throw StoreError("Failed to execute atomic update: " + update.error());
    }
    const bool success = update.text(0, 0) == "t";
    if (update.text(0, 1) != "t") {
      Log().Warning("Version mismatch detected: expected " + std::to_string(expected));
    }
    const PgResult committed = connection_->Commit();
    if (!committed.command_ok()) throw StoreError("Commit failed: " + committed.error());
    if (success) {
      Log().Info("Map and version successfully updated to version " + std::to_string(next));
      return true;
    }
    Log().Warning("Version check failed, no update performed. Expected: " +
                  std::to_string(expected));
    return false;
  } catch (const std::exception& e) {
    connection_->Rollback();
    Log().Error(std::string("Failed to update map: ") + e.what());
    return false;
  }
}

PgParams PostgresKeystore::KeyChunkParams(const std::vector<uint64_t>& keys, size_t begin,
                                         size_t end, PgArray& array) const {
  char text[kKeyTextSize];
  array.Clear();
  for (size_t i = begin; i < end; ++i) array.Add(text, KeyText(keys[i], text));
  const std::vector<uint8_t>& encoded = array.Finish();
  PgParams params;
  params.AddBinary(encoded.data(), encoded.size(), kTextArrayOid);
  params.AddBorrowedText(identity_text_.c_str());
  return params;
}

template <typename Sink>
void PostgresKeystore::BatchRead(const std::vector<uint64_t>& keys, Sink&& sink) {
  const std::string sql =
      "SELECT key, value FROM " + table_ + " WHERE index_name = $2 AND key = ANY($1);";
  PgArray array(kTextOid);
  std::unordered_map<uint64_t, int> row_of;
  for (size_t begin = 0; begin < keys.size(); begin += kKeyChunk) {
    const size_t end = std::min(keys.size(), begin + kKeyChunk);
    const PgResult result = connection_->ExecPrepared(
        sql, KeyChunkParams(keys, begin, end, array), /*binary_result=*/true);
    if (!result.tuples_ok()) Fail("Batch get failed: " + result.error());
    row_of.clear();
    for (int row = 0; row < result.rows(); ++row) {
      row_of.emplace(ParseKey(result.value(row, 0), result.length(row, 0)), row);
    }
    for (size_t i = begin; i < end; ++i) {
      auto found = row_of.find(keys[i]);
      if (found == row_of.end()) continue;
      sink(i, reinterpret_cast<const uint8_t*>(result.value(found->second, 1)),
           static_cast<size_t>(result.length(found->second, 1)));
    }
  }
}

void PostgresKeystore::BatchDeleteItems(const std::vector<uint64_t>& keys) {
  Log().Info("Deleting " + std::to_string(keys.size()) + " items from Postgres");
  if (keys.empty()) return;
  const std::string sql =
      "DELETE FROM " + table_ + " WHERE index_name = $2 AND key = ANY($1);";
  PgArray array(kTextOid);
  for (size_t begin = 0; begin < keys.size(); begin += kKeyChunk) {
    const size_t end = std::min(keys.size(), begin + kKeyChunk);
    const PgResult result = connection_->Exec(sql, KeyChunkParams(keys, begin, end, array));
    if (!result.command_ok()) Fail("Batch delete failed: " + result.error());
  }
  Log().Info("Items successfully deleted from Postgres");
}

void PostgresKeystore::DeleteItem(uint64_t key) {
  Log().Info("Deleting item from Postgres with key: " + std::to_string(key));
  PgParams params;
  params.AddText(std::to_string(key));
  params.AddBorrowedText(identity_text_.c_str());
  const PgResult result =
      connection_->Exec("DELETE FROM " + table_ + " WHERE key = $1 AND index_name = $2;", params);
  if (!result.command_ok()) Fail("Delete Failed: " + result.error());
  Log().Info("Item successfully deleted from Postgres");
}

Bytes PostgresKeystore::GetItem(uint64_t key) {
  Log().Info("Getting item from Postgres");
  PgParams params;
  params.AddText(std::to_string(key));
  params.AddBorrowedText(identity_text_.c_str());
  const PgResult result = connection_->Exec(
      "SELECT value FROM " + table_ + " WHERE key = $1 AND index_name = $2;", params, true);
  if (!result.tuples_ok()) Fail("Postgres get_item error: " + result.error());
  Bytes value;
  if (result.rows() > 0) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(result.value(0, 0));
    value.assign(bytes, bytes + result.length(0, 0));
  }
  Log().Info("Item successfully retrieved from Postgres");
  return value;
}

std::pair<Bytes, uint64_t> PostgresKeystore::GetMap(uint64_t map_key, uint64_t version_key) {
  Log().Info("Getting map from Postgres");
  PgParams params;
  params.AddText(std::to_string(map_key));
  params.AddBorrowedText(identity_text_.c_str());
  params.AddText(std::to_string(version_key));
  params.AddBorrowedText(identity_text_.c_str());
  const PgResult result = connection_->ExecPrepared(
      "SELECT   (SELECT value FROM " + table_ +
          " WHERE key = $1 AND index_name = $2) as map_data,   (SELECT value FROM " + table_ +
          " WHERE key = $3 AND index_name = $4) as version_data",
      params, true);
  if (!result.tuples_ok()) Fail("Postgres get_map error: " + result.error());
  std::pair<Bytes, uint64_t> map{Bytes(), 0};
  if (result.rows() == 0) return map;
  if (!result.is_null(0, 0)) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(result.value(0, 0));
    map.first.assign(bytes, bytes + result.length(0, 0));
    Log().Info("Retrieved map data of size " + std::to_string(map.first.size()));
  }
  if (!result.is_null(0, 1) && result.length(0, 1) >= 8) {
    map.second = LoadLittleEndian<uint64_t>(reinterpret_cast<const uint8_t*>(result.value(0, 1)));
    Log().Info("Retrieved version: " + std::to_string(map.second));
  }
  Log().Info("Map and version successfully retrieved from Postgres");
  return map;
}

ByteMatrix PostgresKeystore::BatchGetItems(const std::vector<uint64_t>& keys) {
  Log().Info("Getting " + std::to_string(keys.size()) + " items from Postgres");
  if (keys.empty()) {
    Log().Warning("No keys provided for batch retrieval");
    return ByteMatrix();
  }
  ByteMatrix rows(keys.size(), fixed_value_size_);
  BatchRead(keys, [&](size_t i, const uint8_t* bytes, size_t size) {
    const size_t copied = std::min<size_t>(size, fixed_value_size_);
    if (copied > 0) std::memcpy(rows.Row(i), bytes, copied);
  });
  Log().Info("Items successfully retrieved from Postgres");
  return rows;
}

std::vector<Bytes> PostgresKeystore::BatchGetVariable(const std::vector<uint64_t>& keys) {
  Log().Info("Getting " + std::to_string(keys.size()) + " items from Postgres");
  if (keys.empty()) {
    Log().Warning("No keys provided for batch retrieval");
    return {};
  }
  std::vector<Bytes> values(keys.size());
  BatchRead(keys, [&](size_t i, const uint8_t* bytes, size_t size) {
    values[i].assign(bytes, bytes + size);
  });
  Log().Info("Items successfully retrieved from Postgres");
  return values;
}

PgResult PostgresKeystore::InsertConfigItem(const std::string& name, const Bytes& value,
                                            const std::string& on_conflict) {
  if (role_ != StoreRole::kConfig) {
    Fail<std::invalid_argument>("Cannot store config items in a non-config keystore");
  }
  PgParams params;
  params.AddText(name);
  params.AddBinary(value.data(), value.size());
  return connection_->Exec("INSERT INTO " + table_ +
                               " (index_name, config) VALUES ($1, $2) ON CONFLICT (index_name) " +
                               on_conflict + ";",
                           params);
}

void PostgresKeystore::PushConfigItem(const std::string& name, const Bytes& value) {
  const PgResult result =
      InsertConfigItem(name, value, "DO UPDATE SET config = EXCLUDED.config");
  if (!result.command_ok()) Fail("Postgres put_item error: " + result.error());
}

bool PostgresKeystore::InsertConfigItemIfAbsent(const std::string& name, const Bytes& value) {
  // RETURNING gives a row only when this statement inserted it.
  const PgResult result = InsertConfigItem(name, value, "DO NOTHING RETURNING 1");
  if (!result.tuples_ok()) Fail("Postgres put_item error: " + result.error());
  return result.rows() == 1;
}

Bytes PostgresKeystore::LoadConfigItem(const std::string& name) {
  PgParams params;
  params.AddText(name);
  const PgResult result =
      connection_->Exec("SELECT config FROM " + table_ + " WHERE index_name = $1;", params, true);
  if (!result.tuples_ok()) Fail("Postgres get_item error: " + result.error());
  if (result.rows() == 0) {
    Fail<std::runtime_error>("Index name '" + name + "' does not exist in Postgres.");
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(result.value(0, 0));
  return Bytes(bytes, bytes + result.length(0, 0));
}

bool PostgresKeystore::ConfigItemExists(const std::string& name) {
  PgParams params;
  params.AddText(name);
  const PgResult result = connection_->Exec(
      "SELECT EXISTS(SELECT 1 FROM " + table_ + " WHERE index_name = $1)", params);
  if (!result.tuples_ok() || result.rows() < 1) {
    Fail("PostgreSQL query error: " + result.error());
  }
  return result.text(0, 0) == "t";
}

PgParams PostgresKeystore::ConfigItemNames() const {
  static_assert(std::size(kConfigSuffixes) == 3, "the IN lists below name three items");
  PgParams params;
  for (const char* suffix : kConfigSuffixes) params.AddText(index_name_ + suffix);
  return params;
}

void PostgresKeystore::DeleteIndex() {
  Log().Info("Deleting index from Postgres");
  if (role_ == StoreRole::kConfig) {
    // Exactly this index's items: a name prefix would also take "abc" with "ab".
    const PgResult result = connection_->Exec(
        "DELETE FROM " + table_ + " WHERE index_name IN ($1, $2, $3);", ConfigItemNames());
    if (!result.command_ok()) Fail("Failed to delete index: " + result.error());
  } else {
    PgParams params;
    params.AddBorrowedText(identity_text_.c_str());
    const PgResult result =
        connection_->Exec("DELETE FROM " + table_ + " WHERE index_name = $1;", params);
    if (!result.command_ok()) {
      Fail("Failed to delete index (string representation): " + result.error());
    }
    const PgResult numeric =
        connection_->Exec("DELETE FROM " + table_ + " WHERE index_name::bigint = $1;", params);
    if (!numeric.command_ok()) {
      Log().Warning("Note: Failed to delete index numeric representation: " + numeric.error());
    }
  }
  Log().Info("Index successfully deleted from Postgres");
}

uint64_t PostgresKeystore::AggregateRows(const std::string& config_sum,
                                         const std::string& value_sum,
                                         const std::string& failure) {
  // Computed by the server: only one number crosses the connection. A config
  // store's rows are its index's configuration items, in a table of their own.
  PgResult result;
  if (role_ == StoreRole::kConfig) {
    result = connection_->Exec(
        "SELECT " + config_sum + " FROM " + table_ + " WHERE index_name IN ($1, $2, $3);",
        ConfigItemNames());
  } else {
    PgParams params;
    params.AddBorrowedText(identity_text_.c_str());
    result = connection_->Exec(
        "SELECT " + value_sum + " FROM " + table_ + " WHERE index_name = $1;", params);
  }
  if (!result.tuples_ok() || result.rows() < 1) Fail(failure + ": " + result.error());
  return ParseKey(result.value(0, 0), result.length(0, 0));
}

uint64_t PostgresKeystore::CountItems() {
  return AggregateRows("COUNT(*)", "COUNT(*)", "Failed to count items");
}

uint64_t PostgresKeystore::ValueBytes() {
  return AggregateRows("COALESCE(SUM(octet_length(config)), 0)",
                       "COALESCE(SUM(octet_length(value)), 0)", "Failed to sum value sizes");
}

std::vector<uint64_t> PostgresKeystore::GetAllKeys() {
  Log().Info("Getting all keys from Postgres");
  PgParams params;
  params.AddBorrowedText(identity_text_.c_str());
  const PgResult result =
      connection_->Exec("SELECT key FROM " + table_ + " WHERE index_name = $1;", params);
  if (!result.tuples_ok()) Fail("Failed to get all keys: " + result.error());
  std::vector<uint64_t> keys(static_cast<size_t>(result.rows()));
  for (int row = 0; row < result.rows(); ++row) {
    keys[row] = ParseKey(result.value(row, 0), result.length(row, 0));
  }
  Log().Info("Retrieved " + std::to_string(keys.size()) + " keys from Postgres");
  return keys;
}

void PostgresKeystore::SetKeySize(const uint64_t& size) { fixed_value_size_ = size; }

std::vector<std::string> ListIndexNames(const zorvex::DBConfig& config_location) {
  if (!config_location.table_name) {
    Fail<std::invalid_argument>("table_name is not set in DBConfig.");
  }
  if (!config_location.connection_string) {
    Fail<std::invalid_argument>("Database connection string is missing in the configuration.");
  }
  std::string table;
  try {
    table = PlainTableName(config_location.table_name);
  } catch (const std::invalid_argument& e) {
    Fail<std::invalid_argument>(e.what());
  }
  std::unique_ptr<PostgresConnection> connection;
  try {
    connection = std::make_unique<PostgresConnection>(*config_location.connection_string);
  } catch (const std::runtime_error& e) {
    Fail(std::string("Failed to connect to PostgreSQL: ") + e.what());
  }
  const PgResult result =
      connection->Exec("SELECT index_name FROM " + QuotedTable(table) + " ORDER BY index_name;");
  if (!result.tuples_ok()) Fail("Failed to execute query: " + result.error());
  const size_t suffix = std::strlen(kFrontConfigSuffix);
  std::vector<std::string> names;
  for (int row = 0; row < result.rows(); ++row) {
    const std::string value = result.text(row, 0);
    if (value.size() > suffix &&
        value.compare(value.size() - suffix, suffix, kFrontConfigSuffix) == 0) {
      names.push_back(value.substr(0, value.size() - suffix));
    }
  }
  return names;
}

}  // namespace zorvex::internal::backing_store
