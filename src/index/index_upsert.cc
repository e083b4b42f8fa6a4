// EncryptedIndex: upsert and the two ingest paths.
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

#include "compute/candidate_view.h"
#include "compute/code_assignment.h"
#include "core/add_items.h"
#include "core/rebuild_index.h"
#include "filter/metadata_check.h"
#include "index/encrypted_index.h"
#include "index/index_sizing.h"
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

// The batch's payload rows are the vectors' float32 values as raw bytes.
internal::ItemBatch BatchOf(const std::vector<std::string>& ids,
                            const internal::EmbeddingMatrix& vectors,
                            std::vector<internal::Bytes> contents,
                            std::vector<std::string> metadata) {
  internal::ItemBatch batch;
  batch.ids = ids;
  batch.payloads = internal::ByteMatrix(vectors.n_vectors, vectors.dimension * sizeof(float));
  if (!batch.payloads.data.empty()) {
    std::memcpy(batch.payloads.data.data(), vectors.data, batch.payloads.data.size());
  }
  batch.contents = std::move(contents);
  batch.metadata = std::move(metadata);
  return batch;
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
    if (ReconcileWithStoredConfig()) {
      logger_.Info("Config reloaded - training status or quantizer version update detected");
    }
    internal::ItemBatch batch = BatchOf(ids, vectors, std::move(contents), std::move(metadata));
    for (int attempt = 1;; ++attempt) {
      try {
        IngestNew(batch);
        break;
      } catch (const internal::StaleListCount&) {
        // Another process trained the index since this one read the stored
        // configuration: file the batch under the lists that exist now. The
        // trainer publishes its configuration right after its new lists.
        if (attempt == internal::kMaxMapAttempts) throw;
        std::this_thread::sleep_for(internal::MapBackoffDelay());
        ReconcileWithStoredConfig();
      }
    }
    CountUsage(internal::TelemetryEventType::Upsert, ids.size());
  });
}

void EncryptedIndex::IngestNew(internal::ItemBatch& batch) {
  if (state_.is_trained) {
    RunPrefixingFailures("Error ingesting: ", logger_,
                         [&] { FileUnder(state_, batch, Filing::kAdd); });
    return;
  }
  logger_.Info("IngestUntrained ");
  FileUnder(state_, batch, Filing::kAdd);
}

void EncryptedIndex::FileUnder(const IndexState& state, internal::ItemBatch& batch,
                               Filing filing) {
  if (state.is_trained) {
    IngestTrained(state.coarse_centroids, batch, filing);
    return;
  }
  batch.list_numbers.assign(batch.ids.size(), 0);
  FileInCore(batch, filing);
}

void EncryptedIndex::FileInCore(internal::ItemBatch& batch, Filing filing) {
  RunPrefixingFailures("Error ingesting: ", logger_, [&] {
    switch (filing) {
      case Filing::kAdd:
        internal::AddItems(*core_, batch);
        break;
      case Filing::kRebuild:
        internal::RebuildIndex(*core_, batch);
        break;
      case Filing::kStoredItems:
        internal::FileStoredItems(*core_, batch);
        break;
    }
  });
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
  if (StoredEntries() + n > kEditionItemLimit) {
    Refuse(logger_, "Upserting " + std::to_string(n) + " items would exceed the Lite edition " +
                        "limit of " + std::to_string(kEditionItemLimit) + " items.");
  }
}

void EncryptedIndex::FixDimension(uint64_t dimension) {
  if (config_store_holds_config_) {
    // Another object over this index may have fixed it since we loaded: two
    // dimensions in one index would make its records unreadable.
    IndexState stored;
    DeserializeIndexConfig(stored, core_->LoadFrontConfig());
    const uint64_t stored_dimension = stored.config->dimension();
    if (stored_dimension != 0) {
      if (stored_dimension != dimension) {
        Refuse(logger_, DimensionMismatch(dimension, stored_dimension));
      }
      state_.config->set_dimension(stored_dimension);
      core_->SetPayloadSize(stored_dimension * sizeof(float));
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

void EncryptedIndex::IngestTrained(const std::vector<CentroidMatrix>& centroids,
                                   internal::ItemBatch& batch, Filing filing) {
  logger_.Info("IngestTrained ");
  if (state_.config->index_type() != IndexType::IVFFLAT) {
    Refuse(logger_, "Unsupported index type for quantization.");
  }
  const internal::CodeAssignment assignment = internal::AssignCodes(
      internal::PayloadVectors(batch.payloads), centroids, state_.config->metric());
  if (assignment.n_vectors * assignment.n_codebooks != batch.ids.size()) {
    Refuse(logger_, "Mismatch between the number of quantized embeddings and IDs.");
  }
  batch.list_numbers = assignment.codes;
  FileInCore(batch, filing);
  size_t metadata_bytes = 0;
  for (const std::string& text : batch.metadata) metadata_bytes += text.size();
  if (metadata_bytes == 0) return;
  RunPrefixingFailures("Error updating metadata: ", logger_,
                       [&] { UpdateMetadata(*core_, batch.metadata, batch.list_numbers); });
}

}  // namespace zorvex
