#include "bindings/embedding_model.h"

#include <pybind11/gil_safe_call_once.h>

#include <mutex>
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

// Held while a model loads, so that threads asking for a model at once load it
// once. Loading lets other threads run Python (the package releases the
// interpreter lock in places), so a thread waits for this lock only with the
// interpreter lock released: the loader may need it back.
std::mutex& LoadingLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

py::object EmbeddingModel(const std::string& name) {
  py::dict& models = LoadedModels();
  const py::str key(name);
  if (models.contains(key)) return models[key];
  std::unique_lock<std::mutex> loading(LoadingLock(), std::defer_lock);
  {
    const py::gil_scoped_release unlocked;
    loading.lock();
  }
  if (models.contains(key)) return models[key];  // loaded while this thread waited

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
  models[key] = model;
  return model;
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
