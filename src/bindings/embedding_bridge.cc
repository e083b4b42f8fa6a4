#include "bindings/embedding_bridge.h"

#include <stdexcept>

namespace zorvex::bindings {

const char* const kEmbeddingUnavailable = "embedding_model is not available in this build yet.";

bool HasEmbeddingModel(const IndexConfig& config) {
  return config.embedding_model().has_value() && !config.embedding_model()->empty();
}

void RefuseTextEmbedding(bool has_embedding_model) {
  if (has_embedding_model) throw std::invalid_argument(kEmbeddingUnavailable);
  throw std::invalid_argument(
      "Index was not set up for automatic embedding generation. Provide `vector` explicitly or "
      "create a new index with an embedding model.");
}

}  // namespace zorvex::bindings
