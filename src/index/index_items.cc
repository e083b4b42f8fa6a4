// EncryptedIndex: the item operations that involve no lists or distances.
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/item_retrieval.h"
#include "core/item_scan.h"
#include "index/encrypted_index.h"
#include "index/operation_guard.h"

namespace zorvex {

// Counts every requested id as Get usage, including ids that are not stored. A missing id yields
// no result, and the results follow the request order.
std::vector<GetResult> EncryptedIndex::Get(const std::vector<std::string>& ids,
                                           const std::vector<internal::ItemField>& fields) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return GuardOperation("Get", telemetry_.get(), [&] {
    logger_.Info("Get " + std::to_string(ids.size()));
    CheckCurrent();
    std::vector<GetResult> results = ToGetResults(internal::RetrieveItems(*core_, ids, fields));
    CountUsage(internal::TelemetryEventType::Get, ids.size());
    return results;
  });
}

// Reads each payload as packed floats: a 12-byte payload becomes 3 floats. A 10-byte payload fails
// the whole call with invalid_argument, so no partial result is returned.
std::vector<GetResult> EncryptedIndex::ToGetResults(std::vector<internal::RetrievedItem> items) {
  std::vector<GetResult> results;
  results.reserve(items.size());
  // Once per call, not per item: a large get would otherwise flood the log.
  logger_.Info("convertBytesToFloats");
  for (internal::RetrievedItem& item : items) {
    if (item.payload.size() % sizeof(float) != 0) {
      logger_.Error("Byte vector size is not a multiple of float size.");
      throw std::invalid_argument("Byte vector size is not a multiple of float size.");
    }
    GetResult result;
    result.id = std::move(item.id);
    result.vector.resize(item.payload.size() / sizeof(float));
    // An empty payload leaves an empty vector and never reaches memcpy.
    if (!item.payload.empty()) {
      std::memcpy(result.vector.data(), item.payload.data(), item.payload.size());
    }
    result.contents = std::move(item.contents);
    result.metadata = std::move(item.metadata);
    results.push_back(std::move(result));
  }
  return results;
}

// Usage counts the ids asked for, so deleting an id that was never stored still counts one Delete.
void EncryptedIndex::Delete(const std::vector<std::string>& ids) {
  const std::lock_guard<std::mutex> lock(mutex_);
  GuardOperation("Delete", telemetry_.get(), [&] {
    logger_.Info("Deleting item");
    CheckCurrent();
    internal::DeleteItems(*core_, ids);
    CountUsage(internal::TelemetryEventType::Delete, ids.size());
  });
}

std::vector<std::string> EncryptedIndex::ListIDs() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return GuardOperation("ListIDs", telemetry_.get(), [&] {
    logger_.Info("Listing all item IDs");
    CheckCurrent();
    // StoredEntries counts entries, not live items. After an id is upserted twice and everything
    // is deleted, it stays nonzero, so this shortcut only fires on an index that never held an
    // entry.
    if (StoredEntries() == 0) {
      logger_.Info("No items in index, returning empty list");
      return std::vector<std::string>();
    }
    // The scan's vectors and metadata go with the temporary, not kept anywhere.
    std::vector<std::string> ids = internal::RetrieveAllItems(*core_).ids;
    CountUsage(internal::TelemetryEventType::Get, ids.size());
    return ids;
  });
}

// Runs outside GuardOperation and counts no usage. It returns the same StoredEntries count, so
// re-upserts and deleted items stay in it.
uint64_t EncryptedIndex::GetNumVectors() {
  const std::lock_guard<std::mutex> lock(mutex_);
  logger_.Info("Getting number of vectors");
  CheckCurrent();
  return StoredEntries();
}

}  // namespace zorvex
