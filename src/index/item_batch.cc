/*
 * Builds an ItemBatch in one of two ways: from caller vectors, by copying their float32 values
 * byte for byte into payload rows, or from a scan, by moving its ids, payloads and metadata.
 */
#include "index/item_batch.h"

#include <cstring>
#include <utility>

namespace zorvex::internal {

ItemBatch BatchOf(const std::vector<std::string>& ids, const EmbeddingMatrix& vectors,
                  std::vector<Bytes> contents, std::vector<std::string> metadata) {
  ItemBatch batch;
  batch.ids = ids;
  batch.payloads = ByteMatrix(vectors.n_vectors, vectors.dimension * sizeof(float));
  // Skipped when n_vectors or dimension is zero, so memcpy never gets an empty buffer.
  if (!batch.payloads.data.empty()) {
    std::memcpy(batch.payloads.data.data(), vectors.data, batch.payloads.data.size());
  }
  batch.contents = std::move(contents);
  batch.metadata = std::move(metadata);
  return batch;
}

ItemBatch BatchOf(ItemScan&& scan) {
  ItemBatch batch;
  batch.ids = std::move(scan.ids);
  batch.payloads = std::move(scan.payloads);
  batch.metadata = std::move(scan.metadata);
  return batch;
}

}  // namespace zorvex::internal
