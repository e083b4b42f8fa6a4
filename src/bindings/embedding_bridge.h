// Text items and text queries of indexes that name a text-embedding model:
// the configuration such an index is created with, the vectors of an upsert's
// text items and the row of a text query, each produced by the model the
// index names (loaded once per process, embedding_model.h). Only vectors
// reach the index; no interpreter object does.
//
// Call everything here with the interpreter lock held.
#ifndef ZORVEX_BINDINGS_EMBEDDING_BRIDGE_H_
#define ZORVEX_BINDINGS_EMBEDDING_BRIDGE_H_

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "bindings/float_matrix.h"
#include "bindings/progress.h"
#include "index/index_config.h"

namespace zorvex::bindings {

// The refusal of text given to an index without a model.
extern const char* const kNoEmbeddingModel;

// The model `config` names, or "" when it names none (unset or empty).
std::string EmbeddingModelName(const IndexConfig& config);

// The configuration of an index created with the model `model_name`: an
// IndexIVFFlat of the model's dimension naming the model, every other field at
// its default. `given` (may be null) must be an IndexIVFFlat. Throws
// std::runtime_error when the model cannot be loaded or tell its dimension, or
// `given` is of another kind.
std::unique_ptr<IndexConfig> ConfigForModel(const IndexConfig* given,
                                            const std::string& model_name);

// An upsert item whose vector is to be embedded from its text.
struct QueuedText {
  size_t position;  // the item's index in the upsert, its row in the matrix
  pybind11::str text;
};

// Embeds `texts` (in item order, at least one) with the model `model_name`:
// one text by one encode call, several by one batch call (one per round of
// texts when `progress` is shown, reporting after each). Each result becomes
// row `position` of `rows`. Throws std::runtime_error "Failed to process batch
// embeddings: ..." for every failure except interrupts and MemoryError.
void EmbedUpsertTexts(const std::string& model_name, const std::vector<QueuedText>& texts,
                      RowsBuilder& rows, ProgressDisplay* progress = nullptr);

// The one-row query matrix of a text query. Throws PythonRuntimeError when the
// model cannot be loaded, and "Failed to encode query_contents: ..." when
// encoding fails.
FloatMatrix EmbedQueryText(const std::string& model_name, const pybind11::str& text);

}  // namespace zorvex::bindings

#endif  // ZORVEX_BINDINGS_EMBEDDING_BRIDGE_H_
