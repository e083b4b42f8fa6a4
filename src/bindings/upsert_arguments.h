// The two call forms of EncryptedIndex.upsert turned into the index's four
// parallel inputs: a list of item dictionaries (single-argument form), or ids
// (a list of str, or a one-dimensional NumPy array whose elements become their
// str()) with a float32 NumPy matrix. An id may appear once per call. Every
// refusal is std::invalid_argument
// with the message the caller sees; the module reports all of them, and every
// Python exception raised while converting, as ValueError.
//
// Call with the interpreter lock held. The batch may then be read without it.
#ifndef ZORVEX_BINDINGS_UPSERT_ARGUMENTS_H_
#define ZORVEX_BINDINGS_UPSERT_ARGUMENTS_H_

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

#include "base/byte_matrix.h"
#include "bindings/float_matrix.h"
#include "bindings/progress.h"

namespace zorvex::bindings {

struct UpsertBatch {
  std::vector<std::string> ids;
  FloatMatrix vectors;                     // one row per id
  std::vector<internal::Bytes> contents;   // empty, or one per id
  std::vector<std::string> metadata;       // JSON text; empty, or one per id ("" for none)
};

// Items given as text (a str "contents" and no "vector") get their vectors
// from the index's text-embedding model, whose name `embedding_model` gives
// ("" for none); it is asked only when an item comes as text. `progress` (may
// be null) watches the embedding.
UpsertBatch UpsertBatchFromPython(pybind11::handle arg1, pybind11::handle arg2,
                                  const std::function<std::string()>& embedding_model,
                                  ProgressDisplay* progress = nullptr);

}  // namespace zorvex::bindings

#endif  // ZORVEX_BINDINGS_UPSERT_ARGUMENTS_H_
