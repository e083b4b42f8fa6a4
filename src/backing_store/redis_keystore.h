// RedisKeystore: the Keystore for the REDIS location kind, over one blocking
// connection to a Redis server (optionally TLS). Item values live in a hash
// named by the store identity as 8 little-endian bytes (fields: item keys as 8
// little-endian bytes); the versioned map lives in a hash named by the identity
// in decimal text and is updated by a server-side script, so that of several
// processes offering the same expected version exactly one wins; configuration
// items live in a hash named after the table, shared by every index kept in it.
//
// After a failure that may leave replies unread on the connection (a broken
// pipeline, a timeout, a lost server), every later call throws
// std::runtime_error rather than read a stale reply; build a new store. Reads
// and writes give up after kRedisIoTimeout. Thread safety: none, one caller at
// a time. Progress and problems go to the process-wide current Logger.
#ifndef ZORVEX_BACKING_STORE_REDIS_KEYSTORE_H_
#define ZORVEX_BACKING_STORE_REDIS_KEYSTORE_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backing_store/keystore.h"
#include "backing_store/redis_connection.h"
#include "base/db_config.h"

namespace zorvex::internal::backing_store {

class RedisKeystore final : public Keystore {
 public:
  // Connects as location.connection_string says ("host:...,port:...,db:..."
  // plus optional ssl, ca_cert, ca_path, cert, key). location.table_name names
  // the configuration hash and must be set (else std::bad_optional_access).
  // Connection failures throw std::runtime_error. `timeouts` exists for tests.
  RedisKeystore(const zorvex::DBConfig& location, std::string index_name, uint64_t store_seed,
                StoreRole role, const RedisTimeouts& timeouts = {});

  void BatchPushFixedItems(const std::vector<uint64_t>& keys, const ByteMatrix& values) override;
  void BatchPushItems(const std::vector<uint64_t>& keys, const std::vector<Bytes>& values) override;
  void PushItem(uint64_t key, const Bytes& value) override;
  bool PushMap(uint64_t map_key, const Bytes& map_value, uint64_t version_key,
               const uint64_t& expected_version) override;
  void BatchDeleteItems(const std::vector<uint64_t>& keys) override;
  void DeleteItem(uint64_t key) override;
  Bytes GetItem(uint64_t key) override;
  std::pair<Bytes, uint64_t> GetMap(uint64_t map_key, uint64_t version_key) override;
  // A stored value whose length is not the fixed value size fails the call
  // (std::runtime_error) instead of shifting the rows after it.
  ByteMatrix BatchGetItems(const std::vector<uint64_t>& keys) override;
  std::vector<Bytes> BatchGetVariable(const std::vector<uint64_t>& keys) override;
  // Accepted on any role; the items of all indexes of a table share one hash.
  void PushConfigItem(const std::string& name, const Bytes& value) override;
  Bytes LoadConfigItem(const std::string& name) override;
  bool ConfigItemExists(const std::string& name) override;
  // HSETNX: Redis runs one command at a time, so one caller wins.
  bool InsertConfigItemIfAbsent(const std::string& name, const Bytes& value) override;
  // Removes this identity's value and map hashes; a config-role store also
  // removes its index's configuration items (kConfigSuffixes) and leaves
  // those of other indexes in the table alone.
  void DeleteIndex() override;
  // Values only: the map and its version live in another hash.
  uint64_t CountItems() override;
  uint64_t ValueBytes() override;
  std::vector<uint64_t> GetAllKeys() override;
  // Sets the fixed value size (the interface's name for it).
  void SetKeySize(const uint64_t& size) override;

 private:
  using KeyBytes = std::array<uint8_t, 8>;

  // One HMGET of this identity's values; the reply has one element per key.
  RedisReplyPtr MultiGet(const std::vector<uint64_t>& keys);
  // DEL of one key, warning with `warning` when there was nothing to delete.
  void DeleteKey(const void* name, size_t length, const std::string& warning);

  uint64_t fixed_value_size_ = kDefaultFixedValueSize;
  std::unique_ptr<RedisConnection> connection_;
  std::string index_name_;
  uint64_t hashed_index_name_;
  std::string table_name_;
  StoreRole role_;
  KeyBytes identity_bytes_;   // name of the value hash
  std::string identity_text_;  // name of the map hash
};

}  // namespace zorvex::internal::backing_store

#endif  // ZORVEX_BACKING_STORE_REDIS_KEYSTORE_H_
