#include "bindings/embedding_model.h"

#include <pybind11/gil_safe_call_once.h>

#include <stdexcept>

#include "base/logger.h"
#include "bindings/error_mapping.h"

namespace py = pybind11;

namespace zorvex::bindings {
namespace {

const char* const kInstallHint =
    "To use automatic embedding functionality, please install the required dependency: "
    "pip install 'zorvexdb_lite[embeddings]'";

// Model name -> model object. Loading a sentence model takes seconds, an
// encode call milliseconds: without this every text query would pay the load.
// Deliberately never destroyed (see the header).
py::dict& LoadedModels() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::dict> models;
  return models.call_once_and_store_result([] { return py::dict(); }).get_stored();
}

}  // namespace

py::object EmbeddingModel(const std::string& name) {
  py::dict& models = LoadedModels();
  const py::str key(name);
  if (models.contains(key)) return models[key];

  py::module_ package;
  try {
    package = py::module_::import("sentence_transformers");
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryPythonError(e)) throw;
    // The hint alone would hide a package that is installed but broken.
    Logger::CurrentLogger().Error("Python Exception: " + PythonErrorText(e));
    throw std::runtime_error(kInstallHint);
  }
  py::object model;
  try {
    model = package.attr("SentenceTransformer")(key);
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryPythonError(e)) throw;
    const std::string text = PythonErrorText(e);
    Logger::CurrentLogger().Error("Python Exception: " + text);
    throw std::runtime_error("Failed to load embedding model: " + text);
  }
  // Loading may let another thread in (the package releases the interpreter
  // lock in places); if it loaded the same model meanwhile, keep the first.
  return models.attr("setdefault")(key, model);
}

uint64_t EmbeddingDimension(const std::string& name) {
  const py::object model = EmbeddingModel(name);
  // Newer releases of the package renamed the method and warn on the old name.
  const char* method = py::hasattr(model, "get_embedding_dimension")
                           ? "get_embedding_dimension"
                           : "get_sentence_embedding_dimension";
  py::object dimension;
  try {
    dimension = model.attr(method)();
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryPythonError(e)) throw;
    throw std::runtime_error("Failed to ask model " + name + " for its embedding dimension: " +
                             PythonErrorText(e));
  }
  if (dimension.is_none()) {
    throw std::runtime_error("Unable to determine embedding dimension for model: " + name);
  }
  const auto value = PyLong_Check(dimension.ptr()) ? PyLong_AsLongLong(dimension.ptr()) : -1;
  if (value <= 0) {
    PyErr_Clear();
    throw std::runtime_error("Model " + name + " reports an embedding dimension of " +
                             py::repr(dimension).cast<std::string>() +
                             "; a positive int is needed.");
  }
  return static_cast<uint64_t>(value);
}

}  // namespace zorvex::bindings
