// EncryptedIndex: upsert, the writer's side of docs/concurrency.md.
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

#include "backing_store/keystore.h"
#include "base/little_endian.h"
#include "compute/candidate_view.h"
#include "compute/code_assignment.h"
#include "core/add_items.h"
#include "core/item_retrieval.h"
#include "core/sealed_record.h"
#include "filter/metadata_check.h"
#include "index/encrypted_index.h"
#include "index/index_sizing.h"
#include "index/item_batch.h"
#include "index/metadata_update.h"
#include "index/operation_guard.h"
#include "index/prefixed_failure.h"

namespace zorvex {
namespace {

[[noreturn]] void Refuse(Logger& logger, const std::string& message) {
  logger.Error(message);
  throw std::invalid_argument(message);
}

std::string DimensionMismatch(uint64_t given, uint64_t configured) {
  return "The dimension of the vectors provided (" + std::to_string(given) +
         ") doesn't match the index configuration (" + std::to_string(configured) + ").";
}

}  // namespace

void EncryptedIndex::Upsert(const std::vector<std::string>& ids,
                            const internal::EmbeddingMatrix& vectors,
                            std::vector<internal::Bytes> contents,
                            std::vector<std::string> metadata) {
  const std::lock_guard<std::mutex> lock(mutex_);
  GuardOperation("Upsert", telemetry_.get(), [&] {
    logger_.Info("Upserting " + std::to_string(ids.size()) + " items.");
    CheckCurrent();
    CheckUpsertArguments(ids, vectors, contents, metadata);
    if (state_.config->dimension() == 0) FixDimension(vectors.dimension);
    internal::ItemBatch batch =
        internal::BatchOf(ids, vectors, std::move(contents), std::move(metadata));
    IngestBatch(batch);
    CountUsage(internal::TelemetryEventType::Upsert, ids.size());
    CompactIfWasteful();
  });
}

void EncryptedIndex::AssignLists(const IndexState& state, internal::ItemBatch& batch) {
  if (!state.is_trained) {
    batch.list_numbers.assign(batch.ids.size(), 0);
    return;
  }
  if (state.config->index_type() != IndexType::IVFFLAT) {
    Refuse(logger_, "Unsupported index type for quantization.");
  }
  const internal::CodeAssignment assignment = internal::AssignCodes(
      internal::PayloadVectors(batch.payloads), state.coarse_centroids, state.config->metric());
  if (assignment.n_vectors * assignment.n_codebooks != batch.ids.size()) {
    Refuse(logger_, "Mismatch between the number of quantized embeddings and IDs.");
  }
  batch.list_numbers = assignment.codes;
}

void EncryptedIndex::IngestBatch(internal::ItemBatch& batch) {
  FollowMap();
  AssignLists(state_, batch);
  logger_.Info(state_.is_trained ? "IngestTrained " : "IngestUntrained ");
  std::vector<uint8_t> absent_before;
  try {
    std::vector<uint64_t> keys;
    RunPrefixingFailures("Error ingesting: ", logger_, [&] {
      keys = internal::StoreItemRecords(*core_, batch, &absent_before);
    });
    FileBatchEntries(batch, keys);
  } catch (const std::exception&) {
    // Records go in before entries (a rebuild's scan must see every reserved
    // item), so a failure after them would leave new items that get finds and
    // queries do not: take those back. Replaced items stay replaced, and their
    // old entries lead queries to the new records.
    std::vector<std::string> added;
    for (size_t i = 0; i < absent_before.size(); ++i) {
      if (absent_before[i]) added.push_back(batch.ids[i]);
    }
    try {
      internal::DeleteItems(*core_, added);
    } catch (const std::exception& e) {
      logger_.Error(std::string("Could not take back the items of a failed upsert: ") + e.what());
    }
    throw;
  }
}

void EncryptedIndex::FileBatchEntries(internal::ItemBatch& batch,
                                      const std::vector<uint64_t>& keys) {
  size_t metadata_bytes = 0;
  for (const std::string& text : batch.metadata) metadata_bytes += text.size();
  for (int attempt = 1;; ++attempt) {
    try {
      // Summaries before entries: a reader that finds an entry finds its summary too.
      if (metadata_bytes > 0) {
        RunPrefixingFailures("Error updating metadata: ", logger_, [&] {
          UpdateMetadata(*core_, core_->epoch(), batch.metadata, batch.list_numbers);
        });
      }
      RunPrefixingFailures("Error ingesting: ", logger_, [&] {
        internal::FileItemEntries(*core_, keys, batch.list_numbers);
      });
      // R2: with the same epoch and no freeze now, every later rebuild's
      // catch-up reads these entries; otherwise one may have missed them.
      core_->LoadCounterMap();
      const internal::MapRecord& map = core_->map();
      if (map.epoch == core_->epoch() && !map.FrozenAt(internal::WallClockMs())) {
        // R10: a freeze whose lease ran out may be a key rotation that died
        // after its switch: then this key no longer opens the index.
        if (map.frozen) CheckCurrent();
        return;
      }
      logger_.Info("A rebuild is switching the lists; filing the batch again");
      while (core_->map().FrozenAt(internal::WallClockMs())) {
        std::this_thread::sleep_for(internal::MapBackoffDelay());
        core_->LoadCounterMap();
      }
    } catch (const internal::StaleListCount&) {
      // Another object rebuilt the lists since this one read the map.
      if (attempt >= internal::kMaxMapAttempts) throw;
      std::this_thread::sleep_for(internal::MapBackoffDelay());
    }
    // R10: a key rotation may have switched since this batch began; filing
    // it again under the old key would acknowledge what the index lacks.
    CheckCurrent();
    FollowMap();
    AssignLists(state_, batch);
  }
}

void EncryptedIndex::CheckUpsertArguments(const std::vector<std::string>& ids,
                                          const internal::EmbeddingMatrix& vectors,
                                          const std::vector<internal::Bytes>& contents,
                                          const std::vector<std::string>& metadata) {
  const uint64_t n = ids.size();
  std::unordered_set<std::string_view> distinct(ids.begin(), ids.end());
  if (distinct.size() < n) {
    // Kept as they are: the last occurrence of an id is the one that stays stored.
    logger_.Warning("Warning: Duplicate IDs detected. Skipping duplicate IDs.");
  }
  if (vectors.n_vectors != n) Refuse(logger_, "Mismatch between the number of vectors and IDs.");
  if (n == 0) Refuse(logger_, "Vectors and IDs cannot be empty.");
  const uint64_t dimension = state_.config->dimension();
  if (vectors.dimension == 0) Refuse(logger_, "Vectors cannot have dimension 0.");
  if (vectors.dimension > kMaxDimension) {
    Refuse(logger_, "Vectors cannot have more than " + std::to_string(kMaxDimension) +
                        " dimensions.");
  }
  if (dimension != 0 && vectors.dimension != dimension) {
    Refuse(logger_, DimensionMismatch(vectors.dimension, dimension));
  }
  if (!contents.empty() && contents.size() != n) {
    Refuse(logger_, "Mismatch between the number of vectors and items.");
  }
  if (!metadata.empty() && metadata.size() != n) {
    Refuse(logger_, "Mismatch between the number of vectors and metadata.");
  }
  for (uint64_t i = 0; i < n; ++i) {
    if (ids[i].empty()) {
      Refuse(logger_, "Item IDs cannot be empty strings (the ID at index " + std::to_string(i) +
                          " is empty).");
    }
  }
  const uint64_t bad_vector = internal::FirstNonFiniteVector(vectors);
  if (bad_vector < n) {
    Refuse(logger_, "The vector at index " + std::to_string(bad_vector) +
                        " contains a NaN or infinite value.");
  }
  if (state_.config->metric() == DistanceMetric::Cosine) {
    const uint64_t no_norm = internal::FirstVectorWithoutNorm(vectors);
    if (no_norm < n) Refuse(logger_, internal::NoCosineNorm("vector", no_norm));
  }
  for (uint64_t i = 0; i < metadata.size(); ++i) {
    if (auto problem = internal::MetadataProblem(metadata[i])) {
      Refuse(logger_, "The metadata at index " + std::to_string(i) + " is not valid JSON: " +
                          *problem);
    }
  }
  // The limit counts items; entries of deleted or rewritten items (the map's
  // count) only bound them from above.
  if (StoredEntries() + n > kEditionItemLimit &&
      core_->data_store().CountItems() + n > kEditionItemLimit) {
    Refuse(logger_, "Upserting " + std::to_string(n) + " items would exceed the Lite edition " +
                        "limit of " + std::to_string(kEditionItemLimit) + " items.");
  }
}

void EncryptedIndex::FixDimension(uint64_t dimension) {
  if (shares_dimension_) {
    // Two dimensions in one index would make its records unreadable, and
    // several objects may fix it at once: the claim is an insert-if-absent,
    // so exactly one dimension wins and the others adopt it.
    internal::backing_store::Keystore& config = core_->config_store();
    const std::string name = core_->index_name() + internal::backing_store::kDimensionSuffix;
    internal::Bytes claim(sizeof(uint64_t));
    internal::StoreLittleEndian(dimension, claim.data());
    if (!config.InsertConfigItemIfAbsent(name, internal::SealBytes(claim, core_->index_key()))) {
      const internal::Bytes stored =
          internal::OpenSealedBytes(config.LoadConfigItem(name), core_->index_key());
      const uint64_t fixed =
          stored.size() == sizeof(uint64_t) ? internal::LoadLittleEndian<uint64_t>(stored.data())
                                            : 0;
      // Adopted even when this batch is refused, so that the next one is
      // checked against it. The winner stores the configuration: writing it
      // here could undo a training published since.
      state_.config->set_dimension(fixed);
      core_->SetPayloadSize(fixed * sizeof(float));
      if (fixed != dimension) Refuse(logger_, DimensionMismatch(dimension, fixed));
      return;
    }
  }
  logger_.Info("Auto-detecting vector dimension: " + std::to_string(dimension));
  state_.config->set_dimension(dimension);
  const uint64_t payload_size =
      state_.config->index_type() == IndexType::IVFFLAT ? dimension * sizeof(float) : 0;
  core_->SetPayloadSize(payload_size);
  logger_.Info("Updated payload size to: " + std::to_string(payload_size));
  PersistConfig();
}

}  // namespace zorvex
