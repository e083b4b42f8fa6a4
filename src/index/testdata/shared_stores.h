// Test helper: backing stores that several index objects share, the way a
// database is shared, but kept in process memory. Item operations go to one
// MemoryKeystore per store identity; configuration items, which the memory
// store does not keep, live in a map shared by all views. Header-only; tests only.
#ifndef ZORVEX_INDEX_TESTDATA_SHARED_STORES_H_
#define ZORVEX_INDEX_TESTDATA_SHARED_STORES_H_

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backing_store/memory_keystore.h"
#include "core/index_core.h"

namespace zorvex::testing {

namespace store = zorvex_encrypted_index::internal::backing_store;

class SharedStores {
 public:
  // Builds views of the shared stores, whatever the location says.
  zorvex_encrypted_index::internal::StoreBuilder Builder() {
    return [shared = shared_](const DBConfig&, const std::string& index_name, uint64_t seed,
                              store::StoreRole role) -> std::unique_ptr<store::Keystore> {
      auto& target = shared->stores[{seed, role}];
      if (!target) target = std::make_shared<store::MemoryKeystore>(index_name, seed, role);
      return std::make_unique<View>(target, shared, role);
    };
  }

  // Configuration items stored so far, by name.
  std::map<std::string, store::Bytes>& config_items() { return shared_->config; }

 private:
  struct Shared {
    std::map<std::pair<uint64_t, store::StoreRole>, std::shared_ptr<store::MemoryKeystore>> stores;
    std::map<std::string, store::Bytes> config;
  };

  class View final : public store::Keystore {
   public:
    View(std::shared_ptr<store::MemoryKeystore> target, std::shared_ptr<Shared> shared,
         store::StoreRole role)
        : target_(std::move(target)), shared_(std::move(shared)), role_(role) {}

    void BatchPushFixedItems(const std::vector<uint64_t>& keys, const store::ByteMatrix& values) override {
      target_->BatchPushFixedItems(keys, values);
    }
    void BatchPushItems(const std::vector<uint64_t>& keys, const std::vector<store::Bytes>& values) override {
      target_->BatchPushItems(keys, values);
    }
    void PushItem(uint64_t key, const store::Bytes& value) override { target_->PushItem(key, value); }
    bool PushMap(uint64_t map_key, const store::Bytes& map_value, uint64_t version_key,
                 const uint64_t& expected_version) override {
      return target_->PushMap(map_key, map_value, version_key, expected_version);
    }
    void BatchDeleteItems(const std::vector<uint64_t>& keys) override { target_->BatchDeleteItems(keys); }
    void DeleteItem(uint64_t key) override { target_->DeleteItem(key); }
    store::Bytes GetItem(uint64_t key) override { return target_->GetItem(key); }
    std::pair<store::Bytes, uint64_t> GetMap(uint64_t map_key, uint64_t version_key) override {
      return target_->GetMap(map_key, version_key);
    }
    store::ByteMatrix BatchGetItems(const std::vector<uint64_t>& keys) override {
      return target_->BatchGetItems(keys);
    }
    std::vector<store::Bytes> BatchGetVariable(const std::vector<uint64_t>& keys) override {
      return target_->BatchGetVariable(keys);
    }
    void PushConfigItem(const std::string& name, const store::Bytes& value) override {
      shared_->config[name] = value;
    }
    // An absent item loads as empty, as a database store answers.
    store::Bytes LoadConfigItem(const std::string& name) override {
      auto found = shared_->config.find(name);
      return found == shared_->config.end() ? store::Bytes() : found->second;
    }
    bool ConfigItemExists(const std::string& name) override { return shared_->config.count(name) > 0; }
    void DeleteIndex() override {
      target_->DeleteIndex();
      if (role_ == store::StoreRole::kConfig) shared_->config.clear();
    }
    uint64_t CountItems() override { return target_->CountItems(); }
    std::vector<uint64_t> GetAllKeys() override { return target_->GetAllKeys(); }
    void SetKeySize(const uint64_t& size) override { target_->SetKeySize(size); }

   private:
    std::shared_ptr<store::MemoryKeystore> target_;
    std::shared_ptr<Shared> shared_;
    store::StoreRole role_;
  };

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace zorvex::testing

#endif  // ZORVEX_INDEX_TESTDATA_SHARED_STORES_H_
