// EncryptedIndex: Update, a change of stored items' metadata or contents that
// keeps their vectors. The items are read back and filed again through the
// path upsert takes (IngestBatch), so their list entries, the metadata
// summaries of a trained index and the change log follow as for any upsert.
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "compute/candidate_view.h"
#include "core/item_retrieval.h"
#include "filter/metadata_check.h"
#include "index/encrypted_index.h"
#include "index/operation_guard.h"

namespace zorvex {
namespace {

// Positions named in a message; enough to find the rest.
constexpr size_t kNamedPositions = 5;

[[noreturn]] void Refuse(Logger& logger, const std::string& message) {
  logger.Error(message);
  throw std::invalid_argument(message);
}

std::string PositionList(const std::vector<size_t>& positions) {
  std::string text;
  for (size_t i = 0; i < positions.size() && i < kNamedPositions; ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(positions[i]);
  }
  if (positions.size() > kNamedPositions) text += ", ...";
  return text;
}

void CheckUpdateArguments(const std::vector<std::string>& ids,
                          const std::vector<std::optional<std::string>>& metadata,
                          const std::vector<std::optional<internal::Bytes>>& contents,
                          Logger& logger) {
  const size_t n = ids.size();
  if (n == 0) Refuse(logger, "IDs cannot be empty.");
  if (!metadata.empty() && metadata.size() != n) {
    Refuse(logger, "Mismatch between the number of IDs (" + std::to_string(n) +
                       ") and metadata (" + std::to_string(metadata.size()) + ").");
  }
  if (!contents.empty() && contents.size() != n) {
    Refuse(logger, "Mismatch between the number of IDs (" + std::to_string(n) +
                       ") and contents (" + std::to_string(contents.size()) + ").");
  }
  // One change per item: two for one id would leave which one wins to chance.
  std::unordered_set<std::string_view> seen;
  for (size_t i = 0; i < n; ++i) {
    if (ids[i].empty()) {
      Refuse(logger, "Item IDs cannot be empty strings (the ID at index " + std::to_string(i) +
                         " is empty).");
    }
    if (!seen.insert(ids[i]).second) {
      Refuse(logger, "The ID at index " + std::to_string(i) + " repeats an earlier one.");
    }
  }
  for (size_t i = 0; i < metadata.size(); ++i) {
    if (!metadata[i]) continue;
    if (auto problem = internal::MetadataProblem(*metadata[i])) {
      Refuse(logger, "The metadata at index " + std::to_string(i) + " is not valid JSON: " +
                         *problem);
    }
  }
}

}  // namespace

void EncryptedIndex::Update(const std::vector<std::string>& ids,
                            std::vector<std::optional<std::string>> metadata,
                            std::vector<std::optional<internal::Bytes>> contents) {
  const std::lock_guard<std::mutex> lock(mutex_);
  GuardOperation("Update", telemetry_.get(), [&] {
    logger_.Info("Updating " + std::to_string(ids.size()) + " items.");
    CheckCurrent();
    CheckUpdateArguments(ids, metadata, contents, logger_);
    const bool needs_contents = !contents.empty();
    std::vector<internal::ItemField> fields = {internal::ItemField::kVector,
                                               internal::ItemField::kMetadata};
    // Contents left as they are need not be read: the batch then carries none,
    // and only contents the batch brings are written.
    bool keeps_some_contents = false;
    for (const auto& text : contents) keeps_some_contents |= !text.has_value();
    if (!needs_contents || keeps_some_contents) fields.push_back(internal::ItemField::kContents);
    std::vector<internal::RetrievedItem> stored = internal::RetrieveItems(*core_, ids, fields);

    // RetrieveItems keeps request order and skips what is not stored.
    if (stored.size() != ids.size()) {
      std::vector<size_t> missing;
      size_t next = 0;
      for (size_t i = 0; i < ids.size(); ++i) {
        if (next < stored.size() && stored[next].id == ids[i]) {
          ++next;
        } else {
          missing.push_back(i);
        }
      }
      Refuse(logger_, std::to_string(missing.size()) + " of the " + std::to_string(ids.size()) +
                          " IDs are not stored (positions " + PositionList(missing) + ").");
    }

    const size_t n = ids.size();
    const uint64_t row_bytes = core_->payload_size();
    internal::ItemBatch batch;
    batch.ids = ids;
    batch.payloads = internal::ByteMatrix(n, row_bytes);
    batch.metadata.resize(n);
    batch.contents.resize(n);
    bool any_contents = false;
    for (size_t i = 0; i < n; ++i) {
      internal::RetrievedItem& item = stored[i];
      if (item.payload.size() != row_bytes) {
        throw std::runtime_error("The stored vector at index " + std::to_string(i) +
                                 " does not have the index's dimension.");
      }
      if (row_bytes > 0) std::memcpy(batch.payloads.Row(i), item.payload.data(), row_bytes);
      const bool new_metadata = !metadata.empty() && metadata[i].has_value();
      batch.metadata[i] = new_metadata ? std::move(*metadata[i]) : std::move(item.metadata);
      const bool new_contents = !contents.empty() && contents[i].has_value();
      batch.contents[i] = new_contents ? std::move(*contents[i]) : std::move(item.contents);
      any_contents |= !batch.contents[i].empty();
    }
    // A batch without contents tells the core to drop stored ones; none are left to drop.
    if (!any_contents) batch.contents.clear();
    CheckUpsertArguments(batch.ids, internal::PayloadVectors(batch.payloads), batch.contents,
                         batch.metadata);
    IngestBatch(batch);
    CountUsage(internal::TelemetryEventType::Upsert, n);
  });
}

}  // namespace zorvex
