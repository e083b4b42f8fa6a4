// FailingKeystore (tests only): a store whose writes, and reads when asked,
// can be made to fail, wrapping a MemoryKeystore or any other store (a
// TestKeystore, to share the data between index objects). The stores of one
// index share a WriteLog, which numbers every write (pushes and deletes;
// configuration items only when asked; never PushMap, whose failures are
// retried by design), with count_reads every read too, and throws
// std::runtime_error at the chosen one, so a test can break an operation
// between any two of its store calls. Not thread-safe.
#ifndef ZORVEX_BACKING_STORE_TESTING_FAILING_KEYSTORE_H_
#define ZORVEX_BACKING_STORE_TESTING_FAILING_KEYSTORE_H_

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backing_store/memory_keystore.h"

namespace zorvex::internal::backing_store {

struct WriteLog {
  struct Write {
    StoreRole role;
    std::string operation;
    size_t keys;
  };
  std::vector<Write> writes;  // every write attempted, the failing one included
  size_t fail_at = 0;         // 1-based number of the write that throws; 0: none
  bool count_config_items = false;  // PushConfigItem counts as a write too
  bool count_reads = false;         // every read is numbered and can fail as well

  // Number of the next write.
  size_t next() const { return writes.size() + 1; }
};

class FailingKeystore final : public Keystore {
 public:
  FailingKeystore(std::shared_ptr<WriteLog> log, std::string index_name, uint64_t store_seed,
                  StoreRole role)
      : FailingKeystore(std::move(log), role,
                        std::make_unique<MemoryKeystore>(std::move(index_name), store_seed, role)) {}
  FailingKeystore(std::shared_ptr<WriteLog> log, StoreRole role, std::unique_ptr<Keystore> inner)
      : log_(std::move(log)), role_(role), inner_(std::move(inner)), store_(*inner_) {}

  void BatchPushFixedItems(const std::vector<uint64_t>& keys, const ByteMatrix& values) override {
    Write("BatchPushFixedItems", keys.size());
    store_.BatchPushFixedItems(keys, values);
  }
  void BatchPushItems(const std::vector<uint64_t>& keys,
                      const std::vector<Bytes>& values) override {
    Write("BatchPushItems", keys.size());
    store_.BatchPushItems(keys, values);
  }
  void PushItem(uint64_t key, const Bytes& value) override {
    Write("PushItem", 1);
    store_.PushItem(key, value);
  }
  bool PushMap(uint64_t map_key, const Bytes& map_value, uint64_t version_key,
               const uint64_t& expected_version) override {
    return store_.PushMap(map_key, map_value, version_key, expected_version);
  }
  void BatchDeleteItems(const std::vector<uint64_t>& keys) override {
    Write("BatchDeleteItems", keys.size());
    store_.BatchDeleteItems(keys);
  }
  void DeleteItem(uint64_t key) override {
    Write("DeleteItem", 1);
    store_.DeleteItem(key);
  }
  Bytes GetItem(uint64_t key) override {
    Read("GetItem", 1);
    return store_.GetItem(key);
  }
  std::pair<Bytes, uint64_t> GetMap(uint64_t map_key, uint64_t version_key) override {
    Read("GetMap", 1);
    return store_.GetMap(map_key, version_key);
  }
  ByteMatrix BatchGetItems(const std::vector<uint64_t>& keys) override {
    Read("BatchGetItems", keys.size());
    return store_.BatchGetItems(keys);
  }
  std::vector<Bytes> BatchGetVariable(const std::vector<uint64_t>& keys) override {
    Read("BatchGetVariable", keys.size());
    return store_.BatchGetVariable(keys);
  }
  void PushConfigItem(const std::string& name, const Bytes& value) override {
    if (log_->count_config_items) Write("PushConfigItem", 1);
    store_.PushConfigItem(name, value);
  }
  Bytes LoadConfigItem(const std::string& name) override {
    Read("LoadConfigItem", 1);
    return store_.LoadConfigItem(name);
  }
  bool ConfigItemExists(const std::string& name) override {
    Read("ConfigItemExists", 1);
    return store_.ConfigItemExists(name);
  }
  bool InsertConfigItemIfAbsent(const std::string& name, const Bytes& value) override {
    if (log_->count_config_items) Write("InsertConfigItemIfAbsent", 1);
    return store_.InsertConfigItemIfAbsent(name, value);
  }
  void DeleteIndex() override { store_.DeleteIndex(); }
  uint64_t CountItems() override { return store_.CountItems(); }
  uint64_t ValueBytes() override { return store_.ValueBytes(); }
  std::vector<uint64_t> GetAllKeys() override {
    Read("GetAllKeys", 0);
    return store_.GetAllKeys();
  }
  void SetKeySize(const uint64_t& size) override { store_.SetKeySize(size); }

 private:
  void Write(const char* operation, size_t keys) {
    log_->writes.push_back({role_, operation, keys});
    if (log_->writes.size() == log_->fail_at) {
      throw std::runtime_error(std::string("injected failure of ") + operation);
    }
  }
  void Read(const char* operation, size_t keys) {
    if (log_->count_reads) Write(operation, keys);
  }

  std::shared_ptr<WriteLog> log_;
  StoreRole role_;
  std::unique_ptr<Keystore> inner_;
  Keystore& store_;
};

}  // namespace zorvex::internal::backing_store

#endif  // ZORVEX_BACKING_STORE_TESTING_FAILING_KEYSTORE_H_
