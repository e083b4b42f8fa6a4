/*
 * Stores key/value items, versioned maps and configuration items for one index in Redis hashes,
 * over one RedisConnection that the constructor opens. Item values live in a hash named by the 8
 * little-endian bytes of hashed_index_name_, with each 8-byte encoded key as a field. Maps and
 * their versions live in a hash named by the decimal text of the same number, and configuration
 * items live in the hash named table_name_. Batch writes and deletes go through RunPipeline,
 * single commands through Command, and batch reads through one HMGET built by MultiGet. Every
 * failure is logged at ERROR and thrown as StoreError by LogAndThrow, except where a method says
 * otherwise.
 */
#include "backing_store/redis_keystore.h"

#include <hiredis/hiredis.h>

#include <cstring>
#include <iterator>
#include <stdexcept>

#include "backing_store/batch_checks.h"
#include "backing_store/redis_map_script.h"
#include "backing_store/store_error.h"
#include "base/little_endian.h"
#include "base/logger.h"

namespace zorvex::internal::backing_store {
namespace {

// Width of every encoded item key and of the binary hash name.
constexpr size_t kKeyLength = 8;

zorvex::Logger& Log() { return zorvex::Logger::CurrentLogger(); }

// Logs first so the message reaches the log even if the caller catches the StoreError.
[[noreturn]] void LogAndThrow(const std::string& message) {
  Log().Error(message);
  throw StoreError(message);
}

// Little-endian, so key 1 becomes 01 00 00 00 00 00 00 00. GetAllKeys decodes fields back with
// LoadLittleEndian.
std::array<uint8_t, kKeyLength> ToKeyBytes(uint64_t key) {
  std::array<uint8_t, kKeyLength> bytes;
  StoreLittleEndian<uint64_t>(key, bytes.data());
  return bytes;
}

bool IsString(const redisReply* reply) { return reply->type == REDIS_REPLY_STRING; }

// Copies exactly len bytes, so values holding zero bytes come back whole.
Bytes StringBytes(const redisReply* reply) {
  const auto* data = reinterpret_cast<const uint8_t*>(reply->str);
  return Bytes(data, data + reply->len);
}

// A missing reply fails with `failure`. An error reply fails too, with the
// server's text appended: a refused write (out of memory, wrong type) must not
// pass for a stored value, nor a refused read for an absent one.
RedisReplyPtr Checked(RedisReplyPtr reply, const std::string& failure) {
  if (reply == nullptr) LogAndThrow(failure);
  if (reply->type == REDIS_REPLY_ERROR) LogAndThrow(failure + ": " + reply->str);
  return reply;
}

// Used only for the log line in PushMap.
const char* ReplyTypeName(int type) {
  switch (type) {
    case REDIS_REPLY_STRING: return "STRING";
    case REDIS_REPLY_ARRAY: return "ARRAY";
    case REDIS_REPLY_INTEGER: return "INTEGER";
    case REDIS_REPLY_NIL: return "NIL";
    case REDIS_REPLY_STATUS: return "STATUS";
    case REDIS_REPLY_ERROR: return "ERROR";
    default: return "UNKNOWN";
  }
}

// Sums value lengths inside the server: HSTRLEN per field, so no value is
// copied, not even into the script. KEYS[1] and KEYS[2] are hashes counted
// whole (values, map); KEYS[3], when given, the hash holding the ARGV fields.
constexpr char kValueBytesScript[] =
    "local total = 0\n"
    "for i = 1, 2 do\n"
    "  for _, field in ipairs(redis.call('HKEYS', KEYS[i])) do\n"
    "    total = total + redis.call('HSTRLEN', KEYS[i], field)\n"
    "  end\n"
    "end\n"
    "if KEYS[3] then\n"
    "  for _, field in ipairs(ARGV) do\n"
    "    total = total + redis.call('HSTRLEN', KEYS[3], field)\n"
    "  end\n"
    "end\n"
    "return total\n";

// kSkipped queues nothing and so expects no reply; kFailed stops queuing at once.
enum class Queued { kSkipped, kYes, kFailed };

// Queues the commands `queue_one(i)` appends for i < n, then reads one reply
// per queued command. Every reply is read even after an error reply, so that
// the connection holds nothing stale afterwards; a missing reply leaves the
// connection unusable, which the next call reports.
template <typename QueueOne>
void RunPipeline(RedisConnection& connection, size_t n, QueueOne queue_one,
                 const std::string& queue_failure, const std::string& reply_failure) {
  // Checked before anything is queued, so a connection that failed earlier throws without writing.
  connection.EnsureUsable();
  size_t queued = 0;
  for (size_t i = 0; i < n; ++i) {
    switch (queue_one(i)) {
      case Queued::kSkipped: break;
      case Queued::kYes: ++queued; break;
      // Throws with earlier commands still queued, and the connection's rule on unread replies
      // then makes it unusable.
      case Queued::kFailed: LogAndThrow(queue_failure);
    }
  }
  std::string server_error;
  // Example: three commands queued and the second gets an error reply. All three replies are still
  // read, and then the second's text is thrown.
  for (size_t i = 0; i < queued; ++i) {
    RedisReplyPtr reply = connection.NextReply();
    // A missing reply ends reading at once; the unread rest leaves the connection unusable.
    if (reply == nullptr) LogAndThrow(reply_failure);
    if (reply->type == REDIS_REPLY_ERROR && server_error.empty()) server_error = reply->str;
  }
  if (!server_error.empty()) LogAndThrow(reply_failure + ": " + server_error);
}

}  // namespace

// Both hash names come from the same sum: seed 10 plus the role's value gives the bytes hash 0A 00
// 00 00 00 00 00 00 (when that value is 0) and the text hash "10".
RedisKeystore::RedisKeystore(const zorvex::DBConfig& location, std::string index_name,
                             uint64_t store_seed, StoreRole role, const RedisTimeouts& timeouts)
    : index_name_(std::move(index_name)),
      hashed_index_name_(store_seed + static_cast<uint64_t>(role)),
      role_(role),
      identity_bytes_(ToKeyBytes(hashed_index_name_)),
      identity_text_(std::to_string(hashed_index_name_)) {
  // value() throws std::bad_optional_access when no table name is given. This is checked before
  // the connection string.
  table_name_ = location.table_name.value();
  if (!location.connection_string) {
    throw std::runtime_error("Redis connection string not provided");
  }
  // Parse errors and connection errors both propagate as thrown by their functions; no store is
  // built then.
  connection_ = std::make_unique<RedisConnection>(
      ParseRedisConnectionString(*location.connection_string), timeouts);
}

void RedisKeystore::BatchPushFixedItems(const std::vector<uint64_t>& keys,
                                        const ByteMatrix& values) {
  const uint64_t n = keys.size();
  Log().Info("Pushing " + std::to_string(n) + " items to Redis");
  // The check is made against fixed_value_size_, which only SetKeySize changes.
  CheckFixedBatch(keys, values, fixed_value_size_, [](uint64_t data, uint64_t expected) {
    return "Amount of data " + std::to_string(data) +
           " must be divisible by the size of each value " + std::to_string(expected);
  });
  const size_t row_length = values.row_length;
  RunPipeline(
      *connection_, n,
      [&](size_t i) {
        const KeyBytes key = ToKeyBytes(keys[i]);
        // A zero row length passes a valid empty literal, so %b is never handed a row pointer.
        const char* row = row_length > 0 ? reinterpret_cast<const char*>(values.Row(i)) : "";
        return connection_->Append("HSET %b %b %b", identity_bytes_.data(), kKeyLength, key.data(),
                                   kKeyLength, row, row_length) ? Queued::kYes : Queued::kFailed;
      },
      "Failed to queue HSET command", "HSET command failed in batch execution");
  Log().Info("Items successfully pushed to Redis");
}

void RedisKeystore::BatchPushItems(const std::vector<uint64_t>& keys,
                                   const std::vector<Bytes>& values) {
  const uint64_t n = keys.size();
  Log().Info("Pushing variable " + std::to_string(n) + " items to Redis");
  CheckVariableBatch(keys, values, [](uint64_t key_count, uint64_t value_count) {
    return "Mismatch between number of keys (" + std::to_string(key_count) +
           ") and batch size ()" + std::to_string(value_count) + ")";
  });
  RunPipeline(
      *connection_, n,
      [&](size_t i) {
        // An empty value sends no HSET, so whatever the key held before stays stored.
        if (values[i].empty()) return Queued::kSkipped;
        const KeyBytes key = ToKeyBytes(keys[i]);
        return connection_->Append("HSET %b %b %b", identity_bytes_.data(), kKeyLength, key.data(),
                                   kKeyLength, values[i].data(), values[i].size())
                   ? Queued::kYes : Queued::kFailed;
      },
      "Failed to queue HSET command", "HSET command failed in batch execution");
  Log().Info("Items successfully pushed to Redis");
}

void RedisKeystore::PushItem(uint64_t key, const Bytes& value) {
  Log().Info("Pushing item to Redis");
  const KeyBytes field = ToKeyBytes(key);
  // Unlike BatchPushItems, an empty value here is written as an empty string.
  const char* data = value.empty() ? "" : reinterpret_cast<const char*>(value.data());
  Checked(connection_->Command("HSET %b %b %b", identity_bytes_.data(), kKeyLength, field.data(),
                               kKeyLength, data, value.size()),
          "HSET command failed");
  Log().Info("Item successfully pushed to Redis");
}

bool RedisKeystore::PushMap(uint64_t map_key, const Bytes& map_value, uint64_t version_key,
                            const uint64_t& expected_version) {
  const uint64_t expected = expected_version;  // the caller's variable is never changed
  Log().Info("Pushing map and version to Redis. Expected version: " + std::to_string(expected));
  // Map fields are decimal text in the text-named hash, not the 8-byte encoding used for items.
  const std::string map_field = std::to_string(map_key);
  const std::string version_field = std::to_string(version_key);
  const std::string expected_text = std::to_string(expected);
  // The script stores the map only when the current version text equals expected_text, or no
  // version exists and expected is 0. It then sets the version to next_text, for example "4" to
  // "5".
  const std::string next_text = std::to_string(expected + 1);
  const char* value = map_value.empty() ? "" : reinterpret_cast<const char*>(map_value.data());
  RedisReplyPtr reply = connection_->Command(
      "EVAL %s 3 %s %s %s %b %s %s", kRedisMapUpdateScript, identity_text_.c_str(),
      map_field.c_str(), version_field.c_str(), value, map_value.size(), expected_text.c_str(),
      next_text.c_str());
  // Only a missing reply throws; every reply type is turned into true or false below.
  if (reply == nullptr) LogAndThrow("EVAL command failed");

  std::string type_line = std::string("Redis reply type: ") + ReplyTypeName(reply->type);
  if (reply->type == REDIS_REPLY_INTEGER) {
    type_line += ", value: " + std::to_string(reply->integer);
  }
  Log().Info(type_line);
  bool stored = false;
  switch (reply->type) {
    case REDIS_REPLY_INTEGER:
      stored = reply->integer == 1;
      break;
    case REDIS_REPLY_STRING: {
      const std::string text(reply->str, reply->len);
      Log().Info("String reply: " + text);
      // Besides integer 1, these three string spellings also count as stored.
      stored = text == "1" || text == "true" || text == "success";
      break;
    }
    case REDIS_REPLY_NIL:
      Log().Warning("Redis returned NIL");
      break;
    case REDIS_REPLY_ERROR:
      // Reported as a lost compare-and-set: the caller's bounded retries decide.
      Log().Error(std::string("Redis error: ") + reply->str);
      break;
    default:
      break;
  }
  if (stored) {
    Log().Info("Map and version successfully pushed to Redis. New version: " +
               std::to_string(expected + 1));
  } else {
    Log().Warning("Version check failed, update aborted");
  }
  Log().Info(std::string("Map stored successfully: ") + (stored ? "1" : "0"));
  return stored;
}

// Empty input returns before EnsureUsable, so it succeeds even on an unusable connection.
void RedisKeystore::BatchDeleteItems(const std::vector<uint64_t>& keys) {
  Log().Info("Deleting " + std::to_string(keys.size()) + " items from Redis");
  if (keys.empty()) {
    Log().Warning("No keys provided for batch deletion");
    return;
  }
  // HDEL of an absent field is no error, so deleting unknown keys passes.
  RunPipeline(
      *connection_, keys.size(),
      [&](size_t i) {
        const KeyBytes key = ToKeyBytes(keys[i]);
        return connection_->Append("HDEL %b %b", identity_bytes_.data(), kKeyLength, key.data(),
                                   kKeyLength) ? Queued::kYes : Queued::kFailed;
      },
      "HDEL command failed", "HDEL command failed");
  Log().Info("Items successfully deleted from Redis");
}

void RedisKeystore::DeleteItem(uint64_t key) {
  Log().Info("Deleting item from Redis");
  const KeyBytes field = ToKeyBytes(key);
  Checked(connection_->Command("HDEL %b %b", identity_bytes_.data(), kKeyLength, field.data(),
                               kKeyLength),
          "HDEL command failed");
  Log().Info("Item successfully deleted from Redis");
}

Bytes RedisKeystore::GetItem(uint64_t key) {
  Log().Info("Getting item from Redis");
  const KeyBytes field = ToKeyBytes(key);
  RedisReplyPtr reply = Checked(connection_->Command("HGET %b %b", identity_bytes_.data(),
                                                     kKeyLength, field.data(), kKeyLength),
                                "HGET command failed");
  // A NIL reply (absent field) gives empty Bytes, the same as a stored empty value.
  Bytes value = IsString(reply.get()) ? StringBytes(reply.get()) : Bytes();
  Log().Info("Item successfully retrieved from Redis");
  return value;
}

std::pair<Bytes, uint64_t> RedisKeystore::GetMap(uint64_t map_key, uint64_t version_key) {
  Log().Info("Getting map and version from Redis");
  const std::string map_field = std::to_string(map_key);
  const std::string version_field = std::to_string(version_key);
  RedisReplyPtr reply =
      Checked(connection_->Command("HMGET %s %s %s", identity_text_.c_str(), map_field.c_str(),
                                   version_field.c_str()),
              "HMGET command failed");
  std::pair<Bytes, uint64_t> result{Bytes(), 0};
  // Any other reply shape yields an empty map and version 0, the same as an absent map.
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) return result;
  const redisReply* map = reply->element[0];
  const redisReply* version = reply->element[1];
  if (IsString(map)) result.first = StringBytes(map);
  if (IsString(version)) {
    Log().Info("Version reply type: " + std::to_string(version->type));
    try {
      // A version that does not parse is logged and read as 0.
      result.second = std::stoull(std::string(version->str, version->len));
      Log().Info("Retrieved version: " + std::to_string(result.second));
    } catch (const std::exception& e) {
      Log().Warning(std::string("Failed to parse version: ") + e.what());
      result.second = 0;
    }
  } else {
    Log().Info("Version reply is not a string or is null");
  }
  return result;
}

RedisReplyPtr RedisKeystore::MultiGet(const std::vector<uint64_t>& keys) {
  const size_t n = keys.size();
  // argv points into key_bytes, so key_bytes must outlive the CommandArgv call. Layout for n = 2:
  // "HMGET", bytes hash, key0, key1, so argc is 4.
  std::vector<uint8_t> key_bytes(n * kKeyLength);
  std::vector<const char*> argv(n + 2);
  std::vector<size_t> lengths(n + 2, kKeyLength);
  argv[0] = "HMGET";
  // Every other argument is 8 bytes long; only the command name is not.
  lengths[0] = 5;
  argv[1] = reinterpret_cast<const char*>(identity_bytes_.data());
  for (size_t i = 0; i < n; ++i) {
    StoreLittleEndian<uint64_t>(keys[i], &key_bytes[i * kKeyLength]);
    argv[i + 2] = reinterpret_cast<const char*>(&key_bytes[i * kKeyLength]);
  }
  RedisReplyPtr reply =
      Checked(connection_->CommandArgv(static_cast<int>(n + 2), argv.data(), lengths.data()),
              "HMGET command failed");
  // Each key must get one reply element, because callers index element[i] up to n. The callers
  // return before calling this when n is 0.
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements != n) {
    LogAndThrow("HMGET command failed: expected " + std::to_string(n) + " values, got " +
                std::to_string(reply->type == REDIS_REPLY_ARRAY ? reply->elements : 0));
  }
  return reply;
}

ByteMatrix RedisKeystore::BatchGetItems(const std::vector<uint64_t>& keys) {
  const uint64_t n = keys.size();
  Log().Info("Getting " + std::to_string(n) + " items from Redis");
  if (n == 0) {
    Log().Warning("No keys provided for batch retrieval");
    return ByteMatrix();
  }
  RedisReplyPtr reply = MultiGet(keys);
  // Rows start as zero bytes, so an absent key leaves its row zero.
  ByteMatrix result(n, fixed_value_size_);
  for (uint64_t i = 0; i < n; ++i) {
    const redisReply* element = reply->element[i];
    if (!IsString(element)) continue;  // absent: a row of zero bytes
    // A stored value of another length throws for the whole batch instead of being cut or padded.
    if (element->len != fixed_value_size_) {
      LogAndThrow("Key " + std::to_string(keys[i]) + " has unexpected value size: " +
                  std::to_string(element->len) + " (expected " +
                  std::to_string(fixed_value_size_) + ")");
    }
    if (element->len > 0) std::memcpy(result.Row(i), element->str, element->len);
  }
  Log().Info("Items successfully retrieved from Redis");
  return result;
}

std::vector<Bytes> RedisKeystore::BatchGetVariable(const std::vector<uint64_t>& keys) {
  const uint64_t n = keys.size();
  Log().Info("Getting " + std::to_string(n) + " items from Redis");
  std::vector<Bytes> result(n);
  if (n == 0) return result;
  RedisReplyPtr reply = MultiGet(keys);
  for (uint64_t i = 0; i < n; ++i) {
    // Absent keys stay as empty Bytes at their position.
    if (IsString(reply->element[i])) result[i] = StringBytes(reply->element[i]);
  }
  Log().Info("Items successfully retrieved from Redis");
  return result;
}

void RedisKeystore::PushConfigItem(const std::string& name, const Bytes& value) {
  const char* data = value.empty() ? "" : reinterpret_cast<const char*>(value.data());
  RedisReplyPtr reply = connection_->Command("HSET %s %b %b", table_name_.c_str(), name.data(),
                                             name.size(), data, value.size());
  if (reply == nullptr) {
    // A missing reply is logged at CRITICAL and thrown with different wording than the log line.
    Log().Critical("Redis HSET error: connection failure.");
    throw StoreError("Redis set_item error: connection failure.");
  }
  if (reply->type == REDIS_REPLY_ERROR) LogAndThrow(std::string("Redis HSET error: ") + reply->str);
}

bool RedisKeystore::InsertConfigItemIfAbsent(const std::string& name, const Bytes& value) {
  const char* data = value.empty() ? "" : reinterpret_cast<const char*>(value.data());
  RedisReplyPtr reply = connection_->Command("HSETNX %s %b %b", table_name_.c_str(), name.data(),
                                             name.size(), data, value.size());
  if (reply == nullptr) LogAndThrow("Redis HSETNX error: connection failure.");
  if (reply->type == REDIS_REPLY_ERROR) {
    LogAndThrow(std::string("Redis HSETNX error: ") + reply->str);
  }
  // HSETNX answers 1 when it set the field and 0 when the field already existed.
  return reply->type == REDIS_REPLY_INTEGER && reply->integer == 1;
}

Bytes RedisKeystore::LoadConfigItem(const std::string& name) {
  RedisReplyPtr reply =
      connection_->Command("HGET %s %b", table_name_.c_str(), name.data(), name.size());
  if (reply == nullptr) {
    Log().Critical("Redis HGET error: connection failure.");
    throw StoreError("Redis get_item error: connection failure.");
  }
  if (reply->type == REDIS_REPLY_ERROR) LogAndThrow(std::string("Redis HGET error: ") + reply->str);
  if (reply->type == REDIS_REPLY_NIL) {
    Log().Error("Index name '" + name + "' does not exist in Redis.");
    // The caller asks by index name + ".cei" or ".cvs"; it is told the index name.
    const std::string index = name.size() >= 4 ? name.substr(0, name.size() - 4) : name;
    // An absent item throws std::runtime_error, not StoreError.
    throw std::runtime_error("Index name '" + index + "' does not exist in Redis.");
  }
  return IsString(reply.get()) ? StringBytes(reply.get()) : Bytes();
}

bool RedisKeystore::ConfigItemExists(const std::string& name) {
  RedisReplyPtr reply =
      connection_->Command("HEXISTS %s %b", table_name_.c_str(), name.data(), name.size());
  if (reply == nullptr) LogAndThrow("Redis HEXISTS error: connection failure.");
  if (reply->type == REDIS_REPLY_ERROR) {
    LogAndThrow(std::string("Redis HEXISTS error: ") + reply->str);
  }
  return reply->type == REDIS_REPLY_INTEGER && reply->integer == 1;
}

void RedisKeystore::DeleteKey(const void* name, size_t length, const std::string& warning) {
  RedisReplyPtr reply = Checked(connection_->Command("DEL %b", name, length), "DEL command failed");
  // DEL answers the number of keys removed; 0 means the hash did not exist.
  if (!warning.empty() && reply->type == REDIS_REPLY_INTEGER && reply->integer == 0) {
    Log().Warning(warning);
  }
}

void RedisKeystore::DeleteIndex() {
  Log().Info("Deleting index from Redis");
  if (role_ == StoreRole::kConfig) {
    // The table's hash holds the configuration items of every index kept in
    // it: remove only this index's.
    static_assert(std::size(kConfigSuffixes) == 3, "HDEL below names three items");
    const std::string core_item = index_name_ + kConfigSuffixes[0];
    const std::string front_item = index_name_ + kConfigSuffixes[1];
    const std::string dimension_item = index_name_ + kConfigSuffixes[2];
    RedisReplyPtr reply = Checked(
        connection_->Command("HDEL %s %b %b %b", table_name_.c_str(), core_item.data(),
                             core_item.size(), front_item.data(), front_item.size(),
                             dimension_item.data(), dimension_item.size()),
        "DEL command failed");
    // HDEL answers how many of the three items existed; the warning is logged only when none did.
    if (reply->type == REDIS_REPLY_INTEGER && reply->integer == 0) {
      Log().Warning("No table found with name " + table_name_ + " to delete.");
    }
    // A config store keeps no values as a rule, so finding none is no news.
    DeleteKey(identity_bytes_.data(), kKeyLength, "");
    DeleteKey(identity_text_.data(), identity_text_.size(), "");
  } else {
    const std::string warning = "No index found with name " + identity_text_ + " to delete.";
    // Each hash is checked on its own, so an index with neither hash logs the warning twice.
    DeleteKey(identity_bytes_.data(), kKeyLength, warning);
    DeleteKey(identity_text_.data(), identity_text_.size(), warning);
  }
  Log().Info("Index successfully deleted from Redis");
}

uint64_t RedisKeystore::CountItems() {
  // Counts fields in the item hash only; maps in the text-named hash are not included.
  RedisReplyPtr reply = Checked(connection_->Command("HLEN %b", identity_bytes_.data(), kKeyLength),
                                "HLEN command failed");
  if (reply->type != REDIS_REPLY_INTEGER) LogAndThrow("HLEN command failed");
  return static_cast<uint64_t>(reply->integer);
}

uint64_t RedisKeystore::ValueBytes() {
  RedisReplyPtr reply;
  if (role_ == StoreRole::kConfig) {
    static_assert(std::size(kConfigSuffixes) == 3, "EVAL below names three items");
    const std::string core_item = index_name_ + kConfigSuffixes[0];
    const std::string front_item = index_name_ + kConfigSuffixes[1];
    const std::string dimension_item = index_name_ + kConfigSuffixes[2];
    // KEYS are the bytes hash, the text hash and the table hash, and ARGV are the three item
    // names, so the sum covers this index's configuration items but not other indexes' items in
    // the same table.
    reply = connection_->Command("EVAL %s 3 %b %s %s %b %b %b", kValueBytesScript,
                                 identity_bytes_.data(), kKeyLength, identity_text_.c_str(),
                                 table_name_.c_str(), core_item.data(), core_item.size(),
                                 front_item.data(), front_item.size(), dimension_item.data(),
                                 dimension_item.size());
  } else {
    reply = connection_->Command("EVAL %s 2 %b %s", kValueBytesScript, identity_bytes_.data(),
                                 kKeyLength, identity_text_.c_str());
  }
  // An error reply, for example from the script, throws with the server's text appended.
  reply = Checked(std::move(reply), "Summing value sizes failed");
  if (reply->type != REDIS_REPLY_INTEGER) LogAndThrow("Summing value sizes failed");
  return static_cast<uint64_t>(reply->integer);
}

std::vector<uint64_t> RedisKeystore::GetAllKeys() {
  Log().Info("Getting all keys from Redis");
  RedisReplyPtr reply = Checked(
      connection_->Command("HKEYS %b", identity_bytes_.data(), kKeyLength), "HKEYS command failed");
  std::vector<uint64_t> keys;
  if (reply->type == REDIS_REPLY_ARRAY) {
    keys.reserve(reply->elements);
    for (size_t i = 0; i < reply->elements; ++i) {
      const redisReply* field = reply->element[i];
      // Fields that are not 8-byte strings cannot be item keys and are skipped.
      if (IsString(field) && field->len == kKeyLength) {
        keys.push_back(LoadLittleEndian<uint64_t>(reinterpret_cast<const uint8_t*>(field->str)));
      }
    }
  }
  Log().Info("Retrieved " + std::to_string(keys.size()) + " keys from Redis");
  return keys;
}

// Sets the row width that BatchPushFixedItems checks against and BatchGetItems allocates.
void RedisKeystore::SetKeySize(const uint64_t& size) { fixed_value_size_ = size; }

}  // namespace zorvex::internal::backing_store
