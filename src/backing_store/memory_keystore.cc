#include "backing_store/memory_keystore.h"

#include <cstring>
#include <exception>
#include <stdexcept>

#include "backing_store/batch_checks.h"
#include "base/logger.h"

namespace zorvex::internal::backing_store {
namespace {

zorvex::Logger& Log() { return zorvex::Logger::CurrentLogger(); }

// Runs `body`; a standard exception escaping it is logged as "Exception in
// <operation>: <message>" and rethrown as std::runtime_error carrying
// `thrown_prefix` + message, or the logged text when there is no prefix.
template <typename Body>
auto Guarded(const char* operation, const char* thrown_prefix, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    const std::string logged = std::string("Exception in ") + operation + ": " + e.what();
    Log().Error(logged);
    throw std::runtime_error(thrown_prefix != nullptr ? thrown_prefix + std::string(e.what())
                                                      : logged);
  }
}

}  // namespace

MemoryKeystore::MemoryKeystore(std::string index_name, uint64_t store_seed, StoreRole role)
    : hashed_index_name_(store_seed + static_cast<uint64_t>(role)),
      index_name_(std::move(index_name)) {
}

MemoryKeystore::Entries* MemoryKeystore::FindEntries() {
  auto it = storage_.find(hashed_index_name_);
  return it == storage_.end() ? nullptr : &it->second;
}

MemoryKeystore::Entries& MemoryKeystore::EntriesForWrite() {
  return storage_[hashed_index_name_];
}

void MemoryKeystore::BatchPushFixedItems(const std::vector<uint64_t>& keys,
                                         const ByteMatrix& values) {
  const uint64_t n = keys.size();
  Log().Info("Pushing " + std::to_string(n) + " items to Memory");
  CheckFixedBatch(keys, values, fixed_value_size_, AmountInParentheses);
  if (values.row_length > 0) {
    Entries& entries = EntriesForWrite();
    for (uint64_t i = 0; i < n; ++i) {
      const uint8_t* row = values.Row(i);
      entries[keys[i]].assign(row, row + values.row_length);
    }
  }
  Log().Info("Items successfully pushed to Memory");
}

void MemoryKeystore::BatchPushItems(const std::vector<uint64_t>& keys,
                                    const std::vector<Bytes>& values) {
  const uint64_t n = keys.size();
  Log().Info("Pushing " + std::to_string(n) + " items to Memory");
  CheckVariableBatch(keys, values);
  Entries* entries = nullptr;
  for (uint64_t i = 0; i < n; ++i) {
    if (values[i].empty()) continue;
    if (entries == nullptr) entries = &EntriesForWrite();
    (*entries)[keys[i]] = values[i];
  }
  Log().Info("Items successfully pushed to Memory");
}

void MemoryKeystore::PushItem(uint64_t key, const Bytes& value) {
  Guarded("PushItem", nullptr, [&] {
    Log().Info("Pushing item to Memory with key: " + std::to_string(key));
    EntriesForWrite()[key] = value;
    Log().Info("Item successfully pushed to Memory");
  });
}

bool MemoryKeystore::PushMap(uint64_t map_key, const Bytes& map_value, uint64_t version_key,
                             const uint64_t& expected_version) {
  return Guarded("PushMap", nullptr, [&] {
    Log().Info("Pushing map. Expected version: " + std::to_string(expected_version));
    uint64_t current = 0;
    if (Entries* entries = FindEntries()) {
      if (const Bytes* version = entries->Find(version_key)) {
        current = DecodeMapVersion(*version).value_or(0);
      }
    }
    if (expected_version != current) {
      Log().Warning("Version mismatch: expected " + std::to_string(expected_version) + ", got " +
                    std::to_string(current));
      return false;
    }
    Entries& entries = EntriesForWrite();
    // Encode before writing anything so that an allocation failure leaves both untouched.
    Bytes next_version = EncodeMapVersion(current + 1);
    entries[map_key] = map_value;
    entries[version_key] = std::move(next_version);
    Log().Info("Map and version successfully pushed to Memory");
    return true;
  });
}

void MemoryKeystore::BatchDeleteItems(const std::vector<uint64_t>& keys) {
  Guarded("BatchDeleteItems", nullptr, [&] {
    Log().Info("Deleting " + std::to_string(keys.size()) + " items from Memory");
    if (keys.empty()) {
      Log().Warning("No keys provided for batch deletion");
      return;
    }
    Entries* entries = FindEntries();
    if (entries == nullptr) {
      Log().Warning("Index name for hashed_index_name_ does not exist.");
    } else {
      for (uint64_t key : keys) entries->Erase(key);
      if (entries->empty()) storage_.erase(hashed_index_name_);
    }
    Log().Info("Items successfully deleted from Memory");
  });
}

void MemoryKeystore::DeleteItem(uint64_t key) {
  Guarded("DeleteItem", nullptr, [&] {
    Log().Info("Deleting item from Memory with key: " + std::to_string(key));
    Entries* entries = FindEntries();
    if (entries == nullptr) {
      Log().Warning("Index name not found during DeleteItem");
      return;
    }
    entries->Erase(key);
    Log().Info("Item successfully deleted from Memory");
  });
}

Bytes MemoryKeystore::GetItem(uint64_t key) {
  return Guarded("GetItem", "Failed to retrieve item from MemoryKeystore: ", [&] {
    Log().Info("Getting item from Memory");
    Entries* entries = FindEntries();
    if (entries == nullptr) {
      Log().Warning("Index name not found in MemoryKeystore");
      return Bytes();
    }
    const Bytes* value = entries->Find(key);
    if (value == nullptr) {
      Log().Warning("Key not found in MemoryKeystore for index");
      return Bytes();
    }
    Log().Info("Item found in Memory");
    return *value;
  });
}

std::pair<Bytes, uint64_t> MemoryKeystore::GetMap(uint64_t map_key, uint64_t version_key) {
  return Guarded("GetMap", "Failed to retrieve map from MemoryKeystore: ", [&] {
    Log().Info("Getting map and version from Memory");
    std::pair<Bytes, uint64_t> result{Bytes(), 0};
    Entries* entries = FindEntries();
    if (entries == nullptr) {
      Log().Warning("Index name not found in MemoryKeystore");
      return result;
    }
    const Bytes* map = entries->Find(map_key);
    if (map == nullptr) {
      Log().Warning("Map key not found in MemoryKeystore for index");
    } else {
      result.first = *map;
    }
    const Bytes* stored_version = entries->Find(version_key);
    if (stored_version == nullptr) {
      Log().Warning("Version key not found in MemoryKeystore for index");
    } else if (auto version = DecodeMapVersion(*stored_version)) {
      result.second = *version;
    } else {
      Log().Warning("Version data has incorrect size");
    }
    Log().Info("Map and version retrieved from Memory");
    return result;
  });
}

ByteMatrix MemoryKeystore::BatchGetItems(const std::vector<uint64_t>& keys) {
  return Guarded("BatchGetItems", nullptr, [&] {
    const uint64_t n = keys.size();
    Log().Info("Getting " + std::to_string(n) + " items from Memory");
    if (n == 0) {
      Log().Warning("No keys provided for batch retrieval");
      return ByteMatrix();
    }
    ByteMatrix result(n, fixed_value_size_);
    Entries* entries = FindEntries();
    if (entries == nullptr) {
      Log().Warning("Index not found in MemoryKeystore. Returning default values.");
      return result;
    }
    for (uint64_t i = 0; i < n; ++i) {
      const Bytes* found = entries->Find(keys[i]);
      if (found == nullptr) continue;
      const Bytes& value = *found;
      if (value.size() != fixed_value_size_) {
        const std::string message = "Key " + std::to_string(keys[i]) +
                                    " has unexpected value size: " + std::to_string(value.size()) +
                                    " (expected " + std::to_string(fixed_value_size_) + ")";
        Log().Error(message);
        throw std::runtime_error(message);
      }
      if (!value.empty()) std::memcpy(result.Row(i), value.data(), value.size());
    }
    Log().Info("Items successfully retrieved from Memory");
    return result;
  });
}

std::vector<Bytes> MemoryKeystore::BatchGetVariable(const std::vector<uint64_t>& keys) {
  return Guarded("BatchGetVariable", nullptr, [&] {
    const uint64_t n = keys.size();
    Log().Info("Getting " + std::to_string(n) + " items from Memory");
    if (n == 0) {
      Log().Warning("No keys provided for batch retrieval");
      return std::vector<Bytes>();
    }
    std::vector<Bytes> result(n);
    Entries* entries = FindEntries();
    if (entries == nullptr) {
      Log().Warning("Index not found in MemoryKeystore. Returning default empty vectors.");
      return result;
    }
    for (uint64_t i = 0; i < n; ++i) {
      if (const Bytes* value = entries->Find(keys[i])) result[i] = *value;
    }
    Log().Info("Items successfully retrieved from Memory");
    return result;
  });
}

void MemoryKeystore::PushConfigItem(const std::string&, const Bytes&) {}

Bytes MemoryKeystore::LoadConfigItem(const std::string&) {
  throw std::runtime_error("MemoryKeystore does not support PushConfigItem and LoadConfigItem yet");
}

bool MemoryKeystore::ConfigItemExists(const std::string&) { return false; }

bool MemoryKeystore::InsertConfigItemIfAbsent(const std::string&, const Bytes&) { return true; }

void MemoryKeystore::DeleteIndex() {
  Guarded("DeleteIndex", nullptr, [&] {
    Log().Info("Deleting index from Memory");
    if (storage_.erase(hashed_index_name_) > 0) {
      Log().Info("Index successfully deleted from Memory");
    } else {
      Log().Warning("Cannot delete index. Index does not exist.");
    }
  });
}

uint64_t MemoryKeystore::CountItems() { return EntriesForWrite().size(); }

uint64_t MemoryKeystore::ValueBytes() {
  uint64_t total = 0;
  if (Entries* entries = FindEntries()) {
    entries->ForEach([&total](uint64_t, const Bytes& value) { total += value.size(); });
  }
  return total;
}

std::vector<uint64_t> MemoryKeystore::GetAllKeys() {
  std::vector<uint64_t> keys;
  if (Entries* entries = FindEntries()) {
    keys.reserve(entries->size());
    entries->ForEachKey([&keys](uint64_t key) { keys.push_back(key); });
  }
  return keys;
}

void MemoryKeystore::SetKeySize(const uint64_t& size) { fixed_value_size_ = size; }

void MemoryKeystore::VisitEntries(
    const std::function<void(uint64_t key, const Bytes& value)>& visit) const {
  for (const auto& [identity, entries] : storage_) {
    entries.ForEach(visit);
  }
}

}  // namespace zorvex::internal::backing_store
