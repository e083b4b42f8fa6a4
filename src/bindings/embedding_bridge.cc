#include "bindings/embedding_bridge.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>

#include "bindings/embedding_model.h"
#include "bindings/error_mapping.h"
#include "bindings/type_name.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace zorvex::bindings {
namespace {

// Texts per encode call when someone watches the progress.
constexpr size_t kEmbeddingRound = 256;

// Several texts: one encode call over the list, then row k to the k-th item.
void EmbedBatch(const py::object& model, const std::vector<QueuedText>& texts, RowsBuilder& rows) {
  py::list batch(texts.size());
  for (size_t k = 0; k < texts.size(); ++k) batch[k] = texts[k].text;
  const py::object result = model.attr("encode")(batch, "convert_to_numpy"_a = true);
  if (!IsNumpyArray(result)) {
    throw std::runtime_error("Expected a NumPy array from batch encoding, got " +
                             TypeName(result) + ".");
  }
  const auto array = py::reinterpret_borrow<py::array>(result);
  if (array.ndim() != 2) {
    throw std::runtime_error("Expected 2D array from batch encoding, got " +
                             std::to_string(array.ndim()) + "D");
  }
  if (static_cast<size_t>(array.shape(0)) != texts.size()) {
    throw std::runtime_error("Mismatch between number of embeddings returned and texts provided.");
  }
  // Any layout or numeric type the model returns is read as C-ordered float32.
  const FloatMatrix embeddings = MatrixFromArray(array, false, "the batch embeddings");
  const internal::EmbeddingMatrix view = embeddings.View();
  for (size_t k = 0; k < texts.size(); ++k) {
    rows.SetValues(texts[k].position, view.Row(k), view.dimension);
  }
}

}  // namespace

const char* const kNoEmbeddingModel =
    "Index was not set up for automatic embedding generation. Provide `vector` explicitly or "
    "create a new index with an embedding model.";

std::string EmbeddingModelName(const IndexConfig& config) {
  return config.embedding_model().value_or(std::string());
}

std::unique_ptr<IndexConfig> ConfigForModel(const IndexConfig* given,
                                            const std::string& model_name) {
  const uint64_t dimension = EmbeddingDimension(model_name);
  if (given != nullptr && dynamic_cast<const IndexIVFFlat*>(given) == nullptr) {
    throw std::runtime_error("Unknown IndexConfig type: Cannot modify configuration.");
  }
  auto config = std::make_unique<IndexIVFFlat>(dimension);
  config->set_embedding_model(model_name);
  return config;
}

void EmbedUpsertTexts(const std::string& model_name, const std::vector<QueuedText>& texts,
                      RowsBuilder& rows, ProgressDisplay* progress) {
  const std::string prefix = "Failed to process batch embeddings: ";
  try {
    const py::object model = EmbeddingModel(model_name);
    if (texts.size() == 1) {
      rows.Set(texts[0].position, model.attr("encode")(texts[0].text, "convert_to_numpy"_a = true));
    } else if (progress == nullptr || !progress->shown()) {
      EmbedBatch(model, texts, rows);
    } else {
      // Watched: one batch call per round, so the display can move between them.
      progress->Report("embedding texts", 0, texts.size());
      for (size_t begin = 0; begin < texts.size(); begin += kEmbeddingRound) {
        const size_t end = std::min(texts.size(), begin + kEmbeddingRound);
        EmbedBatch(model, std::vector<QueuedText>(texts.begin() + begin, texts.begin() + end),
                   rows);
        progress->Report("embedding texts", end, texts.size());
      }
    }
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryPythonError(e)) throw;
    throw std::runtime_error(prefix + PythonErrorText(e));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error(prefix + e.what());
  }
}

FloatMatrix EmbedQueryText(const std::string& model_name, const py::str& text) {
  py::object model;
  try {
    model = EmbeddingModel(model_name);
  } catch (const std::runtime_error& e) {
    throw PythonRuntimeError(e.what());
  }
  const std::string prefix = "Failed to encode query_contents: ";
  try {
    RowsBuilder row(1, [](size_t) { return "the embedding of query_contents"; });
    row.Set(0, model.attr("encode")(text));
    return std::move(row).Finish();
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryPythonError(e)) throw;
    throw PythonRuntimeError(prefix + PythonErrorText(e));
  } catch (const std::invalid_argument& e) {
    throw PythonRuntimeError(prefix + e.what());
  }
}

}  // namespace zorvex::bindings
