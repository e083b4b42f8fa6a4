// TestKeystore (tests only): a Keystore over a TestDatabase that outlives the
// store objects, like a server would, so that an index can be created, closed
// and loaded again. It keeps configuration items by name, and the database
// carries switches that inject the faults tests need (a compare-and-set that
// always loses, a map read that throws). Not thread-safe.
#ifndef ZORVEX_BACKING_STORE_TESTING_TEST_KEYSTORE_H_
#define ZORVEX_BACKING_STORE_TESTING_TEST_KEYSTORE_H_

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backing_store/keystore.h"

namespace zorvex::internal::backing_store {

struct TestDatabase {
  std::map<uint64_t, std::map<uint64_t, Bytes>> values;  // identity -> key -> value
  std::map<std::string, Bytes> config_items;
  bool reject_push_map = false;  // every PushMap loses its compare-and-set
  bool throw_on_push_map = false;
  bool delete_index_keeps_items = false;  // DeleteIndex silently removes nothing
  int get_map_failures = 0;  // the next this many GetMap calls throw
  int push_map_calls = 0;
  // Runs once, at the start of the next PushMap: another writer's turn.
  std::function<void()> before_push_map;
  // Runs once, right after the next PushMap that is accepted.
  std::function<void()> after_push_map;
};

class TestKeystore final : public Keystore {
 public:
  TestKeystore(std::shared_ptr<TestDatabase> db, std::string index_name, uint64_t store_seed,
               StoreRole role)
      : db_(std::move(db)),
        index_name_(std::move(index_name)),
        identity_(store_seed + static_cast<uint64_t>(role)),
        role_(role) {}

  void BatchPushFixedItems(const std::vector<uint64_t>& keys, const ByteMatrix& values) override {
    if (keys.empty()) throw std::invalid_argument("No keys provided for batch insertion");
    if (values.rows != keys.size()) {
      throw std::invalid_argument("Mismatch between number of keys and batch size");
    }
    if (values.row_length != fixed_size_) {
      throw std::invalid_argument("Amount of data must be divisible by the size of each value");
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      Mine()[keys[i]].assign(values.Row(i), values.Row(i) + values.row_length);
    }
  }
  void BatchPushItems(const std::vector<uint64_t>& keys,
                      const std::vector<Bytes>& values) override {
    if (keys.empty()) throw std::invalid_argument("No keys provided for batch insertion");
    if (values.size() != keys.size()) {
      throw std::invalid_argument("Mismatch between number of keys and batch size");
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!values[i].empty()) Mine()[keys[i]] = values[i];
    }
  }
  void PushItem(uint64_t key, const Bytes& value) override { Mine()[key] = value; }
  bool PushMap(uint64_t map_key, const Bytes& map_value, uint64_t version_key,
               const uint64_t& expected_version) override {
    ++db_->push_map_calls;
    if (db_->before_push_map) std::exchange(db_->before_push_map, nullptr)();
    if (db_->throw_on_push_map) throw std::runtime_error("injected PushMap failure");
    const uint64_t current = DecodeMapVersion(GetItem(version_key)).value_or(0);
    if (db_->reject_push_map || current != expected_version) return false;
    Mine()[map_key] = map_value;
    Mine()[version_key] = EncodeMapVersion(current + 1);
    if (db_->after_push_map) std::exchange(db_->after_push_map, nullptr)();
    return true;
  }
  void BatchDeleteItems(const std::vector<uint64_t>& keys) override {
    for (uint64_t key : keys) Mine().erase(key);
  }
  void DeleteItem(uint64_t key) override { Mine().erase(key); }
  Bytes GetItem(uint64_t key) override {
    // A read leaves the database as it was, as a real store's does.
    const auto identity = db_->values.find(identity_);
    if (identity == db_->values.end()) return Bytes();
    const auto it = identity->second.find(key);
    return it == identity->second.end() ? Bytes() : it->second;
  }
  std::pair<Bytes, uint64_t> GetMap(uint64_t map_key, uint64_t version_key) override {
    if (db_->get_map_failures > 0) {
      --db_->get_map_failures;
      throw std::runtime_error("injected GetMap failure");
    }
    return {GetItem(map_key), DecodeMapVersion(GetItem(version_key)).value_or(0)};
  }
  ByteMatrix BatchGetItems(const std::vector<uint64_t>& keys) override {
    ByteMatrix out(keys.size(), fixed_size_);
    for (size_t i = 0; i < keys.size(); ++i) {
      const Bytes value = GetItem(keys[i]);
      if (value.empty()) continue;
      if (value.size() != fixed_size_) throw std::runtime_error("unexpected value size");
      std::memcpy(out.Row(i), value.data(), value.size());
    }
    return out;
  }
  std::vector<Bytes> BatchGetVariable(const std::vector<uint64_t>& keys) override {
    std::vector<Bytes> out;
    for (uint64_t key : keys) out.push_back(GetItem(key));
    return out;
  }
  void PushConfigItem(const std::string& name, const Bytes& value) override {
    db_->config_items[name] = value;
  }
  Bytes LoadConfigItem(const std::string& name) override {
    auto it = db_->config_items.find(name);
    return it == db_->config_items.end() ? Bytes() : it->second;
  }
  bool ConfigItemExists(const std::string& name) override {
    return db_->config_items.count(name) > 0;
  }
  bool InsertConfigItemIfAbsent(const std::string& name, const Bytes& value) override {
    return db_->config_items.emplace(name, value).second;
  }
  void DeleteIndex() override {
    if (db_->delete_index_keeps_items) return;
    db_->values.erase(identity_);
    if (role_ != StoreRole::kConfig) return;
    // Exactly this index's items: "a" must not take "a.b"'s with it.
    for (const char* suffix : kConfigSuffixes) db_->config_items.erase(index_name_ + suffix);
  }
  uint64_t CountItems() override {
    auto it = db_->values.find(identity_);
    return it == db_->values.end() ? 0 : it->second.size();
  }
  uint64_t ValueBytes() override {
    uint64_t total = 0;
    auto it = db_->values.find(identity_);
    if (it != db_->values.end()) {
      for (const auto& entry : it->second) total += entry.second.size();
    }
    if (role_ != StoreRole::kConfig) return total;
    for (const char* suffix : kConfigSuffixes) {
      auto item = db_->config_items.find(index_name_ + suffix);
      if (item != db_->config_items.end()) total += item->second.size();
    }
    return total;
  }
  std::vector<uint64_t> GetAllKeys() override {
    std::vector<uint64_t> keys;
    for (const auto& entry : Mine()) keys.push_back(entry.first);
    return keys;
  }
  void SetKeySize(const uint64_t& size) override { fixed_size_ = size; }

  uint64_t identity() const { return identity_; }

 private:
  std::map<uint64_t, Bytes>& Mine() { return db_->values[identity_]; }

  std::shared_ptr<TestDatabase> db_;
  std::string index_name_;
  uint64_t identity_;
  StoreRole role_;
  uint64_t fixed_size_ = kDefaultFixedValueSize;
};

}  // namespace zorvex::internal::backing_store

#endif  // ZORVEX_BACKING_STORE_TESTING_TEST_KEYSTORE_H_
