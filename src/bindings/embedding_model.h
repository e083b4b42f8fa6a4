// Text-embedding models of the interpreter-side sentence_transformers package,
// loaded by name once per process and kept in one cache that lives on the
// interpreter side (index objects never hold a model). The cache is never
// destroyed, so no model is released after the interpreter has finalised.
// Threads that ask for the same model at once wait for one load of it.
//
// Call everything here with the interpreter lock held. Interrupts and memory
// errors raised by the package propagate unchanged (pybind11::error_already_set);
// every other failure is reported as the std::runtime_error named below.
#ifndef ZORVEX_BINDINGS_EMBEDDING_MODEL_H_
#define ZORVEX_BINDINGS_EMBEDDING_MODEL_H_

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace zorvex::bindings {

// The model called `name`: the cached one, or sentence_transformers.
// SentenceTransformer(name), cached on success. Throws std::runtime_error with
// the installation hint when the package cannot be imported, and "Failed to
// load embedding model: <Python error>" when the model cannot be constructed.
pybind11::object EmbeddingModel(const std::string& name);

// The model's embedding dimension. Throws std::runtime_error "Unable to
// determine embedding dimension for model: <name>" when the model cannot tell.
uint64_t EmbeddingDimension(const std::string& name);

}  // namespace zorvex::bindings

#endif  // ZORVEX_BINDINGS_EMBEDDING_MODEL_H_
