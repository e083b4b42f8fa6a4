// Client: construction (with the process-wide working directory when one is
// set), index creation and loading, listing, and the edition limits. The
// client takes no locks of its own, so its operations keep the interpreter lock.
#include <pybind11/stl.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "bindings/bindings.h"
#include "bindings/client_docs.h"
#include "bindings/db_config_repr.h"
#include "bindings/embedding_bridge.h"
#include "bindings/error_mapping.h"
#include "bindings/index_key.h"
#include "bindings/index_verify.h"
#include "bindings/location_argument.h"
#include "bindings/strict_arguments.h"
#include "bindings/working_dir.h"
#include "client/client.h"

namespace py = pybind11;

namespace zorvex::bindings {
namespace {

// The configurations and contents live with the index unless placed elsewhere.
std::unique_ptr<Client> MakeClient(const std::string& api_key, py::handle index_location,
                                   py::handle config_location, py::handle items_location,
                                   int32_t cpu_threads, bool gpu_accelerate) {
  const DBConfig index = LocationOf(index_location, "index_location");
  const DBConfig config = config_location.is_none()
                              ? ConfigLocationBeside(index)
                              : LocationOf(config_location, "config_location");
  const DBConfig items =
      items_location.is_none() ? index : LocationOf(items_location, "items_location");
  if (WorkingDir().empty()) {
    return std::make_unique<Client>(api_key, index, config, items, cpu_threads, gpu_accelerate);
  }
  return std::make_unique<Client>(api_key, index, config, items, cpu_threads, gpu_accelerate,
                                  WorkingDir());
}

DistanceMetric MetricFromWord(const std::string& word) {
  if (word == "cosine") return DistanceMetric::Cosine;
  if (word == "euclidean") return DistanceMetric::Euclidean;
  if (word == "squared_euclidean") return DistanceMetric::SquaredEuclidean;
  throw std::invalid_argument("Invalid distance metric: " + word);
}

std::shared_ptr<EncryptedIndex> CreateIndex(Client& client, py::handle name_argument,
                                            const py::object& index_key,
                                            const IndexConfig* index_config,
                                            std::optional<uint64_t> max_cache_size,
                                            py::handle model_argument, py::handle metric_argument,
                                            Logger* logger) {
  const std::string index_name = NameArgument(name_argument, "index_name");
  const std::optional<std::string> embedding_model =
      OptionalTextArgument(model_argument, "embedding_model");
  const std::optional<std::string> metric_word = OptionalTextArgument(metric_argument, "metric");
  const auto key = IndexKeyFromPython(index_key);
  std::optional<DistanceMetric> metric;
  if (metric_word) metric = MetricFromWord(*metric_word);
  return RuntimeErrorsAsValueError([&]() -> std::shared_ptr<EncryptedIndex> {
    if (embedding_model && !embedding_model->empty()) {
      const auto config = ConfigForModel(index_config, *embedding_model);
      return client.CreateIndex(index_name, key, *config, max_cache_size, metric, logger);
    }
    if (index_config != nullptr) {
      return client.CreateIndex(index_name, key, *index_config, max_cache_size, metric, logger);
    }
    return client.CreateIndex(index_name, key, max_cache_size, metric, logger);
  });
}

// Client(index_location=DBConfig('memory'), ..., cpu_threads=2[, working_dir='/srv']);
// never the API key.
std::string Repr(const Client& client) {
  std::string text = "Client(index_location=" + DBConfigRepr(client.IndexLocation()) +
                     ", config_location=" + DBConfigRepr(client.ConfigLocation()) +
                     ", items_location=" + DBConfigRepr(client.ItemsLocation()) +
                     ", cpu_threads=" + std::to_string(client.GetCpuThreads());
  if (client.WorkingDir()) {
    text += ", working_dir=" + py::repr(py::str(*client.WorkingDir())).cast<std::string>();
  }
  return text + ")";
}

std::shared_ptr<EncryptedIndex> LoadIndex(Client& client, py::handle name_argument,
                                          const py::object& index_key,
                                          std::optional<uint64_t> max_cache_size, Logger* logger) {
  const std::string index_name = NameArgument(name_argument, "index_name");
  const auto key = IndexKeyFromPython(index_key);
  return client.LoadIndex(index_name, key, max_cache_size, logger);
}

}  // namespace

void BindClient(py::module_& m) {
  using namespace pybind11::literals;
  py::class_<Client>(m, "Client", docs::kClient)
      .def(py::init(&MakeClient), "api_key"_a, "index_location"_a,
           "config_location"_a = py::none(), "items_location"_a = py::none(),
           "cpu_threads"_a = 0, "gpu_accelerate"_a = false, docs::kClientInit)
      .def(
          "list_indexes",
          [](const Client& client) {
            return RuntimeErrorsAsValueError([&] { return client.ListIndexes(); });
          },
          docs::kListIndexes)
      .def("create_index", &CreateIndex, "index_name"_a, "index_key"_a,
           "index_config"_a = nullptr, "max_cache_size"_a = 0, "embedding_model"_a = py::none(),
           "metric"_a = py::none(), "logger"_a = nullptr, docs::kCreateIndex)
      .def("load_index", &LoadIndex, "index_name"_a, "index_key"_a, "max_cache_size"_a = 0,
           "logger"_a = nullptr, docs::kLoadIndex)
      .def(
          "verify_index",
          [](Client& client, py::handle name, const py::object& index_key, bool show_progress) {
            const std::shared_ptr<EncryptedIndex> index =
                LoadIndex(client, name, index_key, std::nullopt, nullptr);
            return VerifyIndex(*index, show_progress);
          },
          "index_name"_a, "index_key"_a, "show_progress"_a = false,
          "The index stored under index_name, verified as EncryptedIndex.verify() does.")
      .def("get_cpu_threads", &Client::GetCpuThreads, docs::kGetCpuThreads)
      .def("is_gpu_enabled", &Client::IsGpuEnabled, docs::kIsGpuEnabled)
      .def("__repr__", &Repr);
}

}  // namespace zorvex::bindings
