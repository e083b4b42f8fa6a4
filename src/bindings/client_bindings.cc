// Client: construction (with the process-wide working directory when one is
// set), index creation and loading, listing, and the edition limits.
#include <pybind11/stl.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "bindings/bindings.h"
#include "bindings/index_key.h"
#include "bindings/working_dir.h"
#include "client/client.h"

namespace py = pybind11;

namespace zorvex::bindings {
namespace {

std::unique_ptr<Client> MakeClient(const std::string& api_key, const DBConfig& index_location,
                                   const DBConfig& config_location,
                                   const DBConfig& items_location, int32_t cpu_threads,
                                   bool gpu_accelerate) {
  if (WorkingDir().empty()) {
    return std::make_unique<Client>(api_key, index_location, config_location, items_location,
                                    cpu_threads, gpu_accelerate);
  }
  return std::make_unique<Client>(api_key, index_location, config_location, items_location,
                                  cpu_threads, gpu_accelerate, WorkingDir());
}

DistanceMetric MetricFromWord(const std::string& word) {
  if (word == "cosine") return DistanceMetric::Cosine;
  if (word == "euclidean") return DistanceMetric::Euclidean;
  if (word == "squared_euclidean") return DistanceMetric::SquaredEuclidean;
  throw std::invalid_argument("Invalid distance metric: " + word);
}

// create_index and list_indexes report every failure of the operation as ValueError.
template <typename Body>
auto AsValueError(Body&& body) {
  try {
    return body();
  } catch (const py::builtin_exception&) {
    throw;
  } catch (const std::runtime_error& e) {
    throw py::value_error(e.what());
  }
}

std::shared_ptr<EncryptedIndex> CreateIndex(Client& client, const std::string& index_name,
                                            const py::object& index_key,
                                            const IndexConfig* index_config,
                                            std::optional<uint64_t> max_cache_size,
                                            const std::optional<std::string>& embedding_model,
                                            const std::optional<std::string>& metric_word,
                                            Logger* logger) {
  const auto key = IndexKeyFromPython(index_key);
  std::optional<DistanceMetric> metric;
  if (metric_word) metric = MetricFromWord(*metric_word);
  if (embedding_model && !embedding_model->empty()) {
    throw std::invalid_argument("embedding_model is not available in this build yet.");
  }
  return AsValueError([&]() -> std::shared_ptr<EncryptedIndex> {
    if (index_config != nullptr) {
      return client.CreateIndex(index_name, key, *index_config, max_cache_size, metric, logger);
    }
    return client.CreateIndex(index_name, key, max_cache_size, metric, logger);
  });
}

}  // namespace

void BindClient(py::module_& m) {
  py::class_<Client>(m, "Client",
                     "Entry point: storage locations, edition limits, and index creation and "
                     "loading.")
      .def(py::init(&MakeClient), py::arg("api_key"), py::arg("index_location"),
           py::arg("config_location"), py::arg("items_location"), py::arg("cpu_threads") = 0,
           py::arg("gpu_accelerate") = false,
           "Create a client. At most 4 CPU threads and no GPU in the Lite edition; Redis "
           "locations are refused.")
      .def(
          "list_indexes",
          [](const Client& client) { return AsValueError([&] { return client.ListIndexes(); }); },
          "Names of the indexes in the configuration location: a sqlite file or a PostgreSQL "
          "table.")
      .def("create_index", &CreateIndex, py::arg("index_name"), py::arg("index_key"),
           py::arg("index_config") = nullptr, py::arg("max_cache_size") = 0,
           py::arg("embedding_model") = py::none(), py::arg("metric") = py::none(),
           py::arg("logger") = nullptr,
           "Create a new index under a 32-byte key. Raises ValueError on invalid arguments or "
           "when the index cannot be created.")
      .def(
          "load_index",
          [](Client& client, const std::string& index_name, const py::object& index_key,
             std::optional<uint64_t> max_cache_size, Logger* logger) {
            const auto key = IndexKeyFromPython(index_key);
            return std::shared_ptr<EncryptedIndex>(
                client.LoadIndex(index_name, key, max_cache_size, logger));
          },
          py::arg("index_name"), py::arg("index_key"), py::arg("max_cache_size") = 0,
          py::arg("logger") = nullptr, "Open a stored index with its 32-byte key.")
      .def("get_cpu_threads", &Client::GetCpuThreads, "Worker threads the client's indexes use.")
      .def("is_gpu_enabled", &Client::IsGpuEnabled, "Always False in the Lite edition.");
}

}  // namespace zorvex::bindings
