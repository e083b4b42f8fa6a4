// MemoryKeystore: the in-process Keystore, chosen for the MEMORY location kind.
// Values live in hash maps inside the object, so they last exactly as long as
// it does: nothing is shared between store objects, nothing survives the index
// context that owns the store. Configuration items are not kept (PushConfigItem
// is ignored and LoadConfigItem fails), which is why an index whose config
// store is in memory cannot be loaded again.
//
// Thread safety: none; PushMap's compare-and-set is a plain read-then-write, so
// callers must serialise every call. Progress and problems are logged through
// the process-wide current Logger.
#ifndef ZORVEX_BACKING_STORE_MEMORY_KEYSTORE_H_
#define ZORVEX_BACKING_STORE_MEMORY_KEYSTORE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backing_store/flat_entries.h"
#include "backing_store/keystore.h"

namespace zorvex::internal::backing_store {

class MemoryKeystore final : public Keystore {
 public:
  // The store's identity is store_seed + role (wrapping modulo 2^64).
  MemoryKeystore(std::string index_name, uint64_t store_seed, StoreRole role);

  void BatchPushFixedItems(const std::vector<uint64_t>& keys, const ByteMatrix& values) override;
  void BatchPushItems(const std::vector<uint64_t>& keys, const std::vector<Bytes>& values) override;
  void PushItem(uint64_t key, const Bytes& value) override;
  bool PushMap(uint64_t map_key, const Bytes& map_value, uint64_t version_key,
               const uint64_t& expected_version) override;
  void BatchDeleteItems(const std::vector<uint64_t>& keys) override;
  void DeleteItem(uint64_t key) override;
  Bytes GetItem(uint64_t key) override;
  std::pair<Bytes, uint64_t> GetMap(uint64_t map_key, uint64_t version_key) override;
  ByteMatrix BatchGetItems(const std::vector<uint64_t>& keys) override;
  std::vector<Bytes> BatchGetVariable(const std::vector<uint64_t>& keys) override;
  // Ignored: this store keeps no configuration items.
  void PushConfigItem(const std::string& name, const Bytes& value) override;
  // Always throws std::runtime_error.
  Bytes LoadConfigItem(const std::string& name) override;
  // Always false.
  bool ConfigItemExists(const std::string& name) override;
  // Always true, storing nothing: no other object can hold the name.
  bool InsertConfigItemIfAbsent(const std::string& name, const Bytes& value) override;
  void DeleteIndex() override;
  uint64_t CountItems() override;
  // Summed over the entries: a walk of memory, no copy.
  uint64_t ValueBytes() override;
  std::vector<uint64_t> GetAllKeys() override;
  void SetKeySize(const uint64_t& size) override;

  // Calls `visit` with every stored key and value: the whole of what this
  // store was given, for checks of what a store learns (tests).
  void VisitEntries(const std::function<void(uint64_t key, const Bytes& value)>& visit) const;

 private:
  using Entries = FlatEntries;

  // This store's entries, or null when none were ever created (or all removed).
  Entries* FindEntries();
  // This store's entries, created empty when missing.
  Entries& EntriesForWrite();

  uint64_t fixed_value_size_ = kDefaultFixedValueSize;
  // Only ever holds the entry of hashed_index_name_; keyed by identity so that
  // the layout matches the shared-table stores.
  std::unordered_map<uint64_t, Entries> storage_;
  uint64_t hashed_index_name_;
  std::string index_name_;
};

}  // namespace zorvex::internal::backing_store

#endif  // ZORVEX_BACKING_STORE_MEMORY_KEYSTORE_H_
