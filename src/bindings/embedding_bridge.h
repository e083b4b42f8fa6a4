// Text items and text queries. This build cannot embed text yet: an index
// without a model refuses text as the design says, and one that names a model
// (created by a build that could embed) refuses it with a clear message
// instead of storing or searching anything.
#ifndef ZORVEX_BINDINGS_EMBEDDING_BRIDGE_H_
#define ZORVEX_BINDINGS_EMBEDDING_BRIDGE_H_

#include "index/index_config.h"

namespace zorvex::bindings {

// "embedding_model is not available in this build yet."
extern const char* const kEmbeddingUnavailable;

// Whether `config` names a text-embedding model (set and non-empty).
bool HasEmbeddingModel(const IndexConfig& config);

// Throws std::invalid_argument: the no-model message when the index has no
// model, kEmbeddingUnavailable when it has one.
[[noreturn]] void RefuseTextEmbedding(bool has_embedding_model);

}  // namespace zorvex::bindings

#endif  // ZORVEX_BINDINGS_EMBEDDING_BRIDGE_H_
