// EncryptedIndex: the lifecycle, the read-only views and the data operations.
// The interpreter lock is released whenever the index works or waits for its
// own lock (which another thread may hold for a whole query or training), and
// held only to convert arguments and build results. A dropped index answers
// the configuration views with RuntimeError instead of reading what no longer
// exists.
#include <pybind11/stl.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <type_traits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bindings/bindings.h"
#include "bindings/embedding_bridge.h"
#include "bindings/encrypted_index_docs.h"
#include "bindings/error_mapping.h"
#include "bindings/get_results.h"
#include "bindings/index_verbs.h"
#include "bindings/index_verify.h"
#include "bindings/progress.h"
#include "bindings/index_config_dict.h"
#include "bindings/query_arguments.h"
#include "bindings/strict_arguments.h"
#include "bindings/upsert_arguments.h"
#include "index/encrypted_index.h"

namespace py = pybind11;

namespace zorvex::bindings {
namespace {

using Unlocked = py::call_guard<py::gil_scoped_release>;

// Reads the configuration with the interpreter lock released, because IndexConfigOf may wait for
// the index's own lock while another thread queries or trains. Upsert and Query call it only from
// inside the model-name callback they hand to the argument parser, and index_config calls it
// directly.
std::unique_ptr<IndexConfig> ConfigOf(const EncryptedIndex& index) {
  const py::gil_scoped_release unlocked;
  return index.IndexConfigOf();
}

// Items per index call when the progress is shown (the core writes in rounds
// of this size anyway).
constexpr uint64_t kUpsertRound = 10000;

// EveryFailureAsValueError turns argument, embedding and index failures into ValueError.
// StoreError, StaleIndex, bad_alloc and interrupts keep their kinds. The parser receives a
// callback rather than a model name, so it decides whether the configuration is read at all.
void Upsert(EncryptedIndex& index, py::handle arg1, py::handle arg2, bool show_progress) {
  EveryFailureAsValueError([&] {
    ProgressDisplay progress(show_progress);
    UpsertBatch batch = UpsertBatchFromPython(
        arg1, arg2, [&] { return EmbeddingModelName(*ConfigOf(index)); }, &progress);
    // Unwatched: the whole batch goes to the index in one call. Contents and metadata are moved
    // because the batch is not touched again.
    if (!show_progress) {
      const py::gil_scoped_release unlocked;
      index.Upsert(batch.ids, batch.vectors.View(), std::move(batch.contents),
                   std::move(batch.metadata));
      return;
    }
    // Watched: one upsert per round, so the display moves between them.
    const internal::EmbeddingMatrix vectors = batch.vectors.View();
    const uint64_t n = batch.ids.size();
    progress.Report("upsert", 0, n);
    // With n = 25000 the rounds are [0, 10000), [10000, 20000) and [20000, 25000), and progress is
    // reported at 0, 10000, 20000 and 25000. With n = 0 the loop never runs and only "0 of 0" is
    // shown.
    for (uint64_t begin = 0; begin < n; begin += kUpsertRound) {
      const uint64_t end = std::min(n, begin + kUpsertRound);
      // Moves this round's elements out of a column. The rounds are disjoint, so each element is
      // moved once. A column that no item filled stays empty for every round instead of being
      // indexed past its end.
      auto slice = [&](auto& column) {
        using Column = std::decay_t<decltype(column)>;
        if (column.empty()) return Column();
        return Column(std::make_move_iterator(column.begin() + begin),
                      std::make_move_iterator(column.begin() + end));
      };
      const std::vector<std::string> ids(batch.ids.begin() + begin, batch.ids.begin() + end);
      const internal::EmbeddingMatrix rows = {end - begin, vectors.dimension,
                                              vectors.data + begin * vectors.dimension};
      {
        // A failing round throws out of the loop. The rounds stored before it stay stored, as the
        // upsert docstring states.
        const py::gil_scoped_release unlocked;
        index.Upsert(ids, rows, slice(batch.contents), slice(batch.metadata));
      }
      progress.Report("upsert", end, n);
    }
  });
}

py::object Query(EncryptedIndex& index, py::handle query_vectors, py::handle query_contents,
                 std::optional<uint64_t> top_k, std::optional<uint64_t> n_probes,
                 py::handle filters, const std::vector<std::string>& include, bool greedy,
                 std::optional<double> max_distance, const std::string& vectors_as,
                 std::optional<double> recall) {
  // A PythonRuntimeError from a text query that cannot be embedded is a builtin_exception, so it
  // is rethrown as RuntimeError. Other runtime errors of the search become ValueError.
  return RuntimeErrorsAsValueError([&]() -> py::object {
    // The words beyond distance and metadata are read for the results afterwards.
    std::vector<internal::ItemField> item_fields;
    // Metadata is left out because the query returns it itself through params.include. Any word
    // left in item_fields (say "vector" from include ["distance", "vector"]) costs a second read
    // by id after the search.
    for (const internal::ItemField field : GetFields(include, {"distance"})) {
      if (field != internal::ItemField::kMetadata) item_fields.push_back(field);
    }
    // Parsed before the search, so an unknown vectors_as fails before any item is read.
    const VectorForm form = VectorFormOf(vectors_as);
    const QueryInput input = QueryInputFromPython(
        query_vectors, query_contents, [&] { return EmbeddingModelName(*ConfigOf(index)); });
    QueryParams params;
    // A top_k of None becomes 100, and an n_probes of None is passed on as 0.
    params.top_k = top_k.value_or(100);
    params.n_probes = n_probes.value_or(0);
    params.include = QueryIncludeCodes(include);
    params.greedy = greedy;
    params.filters = FilterText(filters);
    params.recall = recall;
    internal::QueryResults results;
    {
      const py::gil_scoped_release unlocked;
      results = index.Query(input.queries.View(), params);
    }
    // The distance cut runs after the search, so top_k stays the cap: with top_k 10 and only 3
    // neighbours within max_distance, 3 results remain.
    if (max_distance) DropBeyond(results, *max_distance);
    py::object out = QueryResultsToPython(results, input.queries.rows(), input.single);
    if (item_fields.empty()) return out;
    std::vector<GetResult> items;
    {
      // The ids live in this block so that they outlast the Get. One Get then reads the extra
      // fields of every neighbour of every query at once.
      const std::vector<std::string> ids = NeighbourIDs(results);
      const py::gil_scoped_release unlocked;
      items = index.Get(ids, item_fields);
    }
    // Decides whether AttachItemFields walks a flat list or a list of lists. It is flat only for a
    // single query of exactly one row.
    const bool single = input.single && input.queries.rows() == 1;
    AttachItemFields(out, single, GetResultsToPython(items, item_fields, form));
    return out;
  });
}

// Training runs max_iters mini-batches in full (k-means does not stop early),
// so the count is bounded: no call may run for ever.
constexpr uint64_t kMaxTrainIterations = 10000;
constexpr uint64_t kMaxTrainBatchSize = 1000000;

void Train(EncryptedIndex& index, std::optional<uint64_t> n_lists,
           std::optional<uint64_t> batch_size, std::optional<uint64_t> max_iters,
           std::optional<double> tolerance, std::optional<uint64_t> max_memory,
           bool show_progress) {
  // Both checks run before the lock is released and before any progress display exists.
  // invalid_argument reaches Python as ValueError through the module translator. A max_iters of 0
  // is allowed; a batch_size of 0 is refused.
  if (max_iters && *max_iters > kMaxTrainIterations) {
    throw std::invalid_argument("max_iters must be from 0 to " +
                                std::to_string(kMaxTrainIterations) + ".");
  }
  if (batch_size && (*batch_size == 0 || *batch_size > kMaxTrainBatchSize)) {
    throw std::invalid_argument("batch_size must be from 1 to " +
                                std::to_string(kMaxTrainBatchSize) + ".");
  }
  ProgressDisplay progress(show_progress);
  TrainParams params;
  // Unset arguments take these defaults: n_lists 0, batch_size 2048, max_iters 100, tolerance
  // 1e-6, max_memory 0.
  params.n_lists = n_lists.value_or(0);
  params.batch_size = batch_size.value_or(2048);
  params.max_iters = max_iters.value_or(100);
  params.tolerance = tolerance.value_or(1e-6);
  params.max_memory = max_memory.value_or(0);
  params.progress = progress.Callback();
  // The guard is declared after progress, so it is destroyed first: the interpreter lock is held
  // again before progress is destroyed.
  const py::gil_scoped_release unlocked;
  index.TrainIndex(params);
}

// EncryptedIndex(name='docs', index_type='ivfflat', dimension=8, metric='cosine',
// n_lists=1, trained=False); never the key.
std::string Repr(const EncryptedIndex& index) {
  // Everything is read in one lock-released block. A disconnected index skips the configuration
  // entirely and prints "EncryptedIndex(deleted)". Strings are quoted by Python's repr, so quotes
  // and escapes look as they would in Python.
  bool connected = false;
  std::string name;
  std::unique_ptr<IndexConfig> config;
  bool trained = false;
  {
    const py::gil_scoped_release unlocked;
    connected = index.IsConnected();
    if (connected) {
      name = index.IndexName();
      config = index.IndexConfigOf();
      trained = index.IsTrained();
    }
  }
  if (!connected) return "EncryptedIndex(deleted)";
  auto quoted = [](const std::string& s) { return py::repr(py::str(s)).cast<std::string>(); };
  return "EncryptedIndex(name=" + quoted(name) +
         ", index_type=" + quoted(IndexTypeName(config->index_type())) +
         ", dimension=" + std::to_string(config->dimension()) +
         ", metric=" + quoted(DistanceMetricName(config->metric())) +
         ", n_lists=" + std::to_string(config->n_lists()) +
         ", trained=" + (trained ? "True" : "False") + ")";
}

}  // namespace

// Plain member functions get the Unlocked call guard. Train, Upsert, Query and Repr release the
// lock themselves, because they convert arguments and build results with it held. The index_config
// lambda builds its dict with the lock held after ConfigOf has released it for the read.
void BindEncryptedIndex(py::module_& m) {
  using namespace pybind11::literals;
  const std::vector<std::string> distance_and_metadata = {"distance", "metadata"};
  EncryptedIndexClass index_class(m, "EncryptedIndex", docs::kEncryptedIndex);
  index_class.def("is_trained", &EncryptedIndex::IsTrained, Unlocked(), docs::kIsTrained)
      .def("index_name", &EncryptedIndex::IndexName, Unlocked(), docs::kIndexName)
      .def("index_type", &EncryptedIndex::IndexTypeName, Unlocked(), docs::kIndexType)
      .def(
          "index_config",
          [](const EncryptedIndex& index) { return IndexConfigDict(*ConfigOf(index)); },
          docs::kIndexConfig)
      .def_property_readonly("n_lists",
                             py::cpp_function(&EncryptedIndex::NLists, Unlocked()), docs::kNLists)
      .def_property_readonly("dimension",
                             py::cpp_function(&EncryptedIndex::Dimension, Unlocked()),
                             docs::kDimension)
      .def_property_readonly("metric",
                             py::cpp_function(&EncryptedIndex::MetricName, Unlocked()),
                             docs::kMetric)
      .def("delete_index", &EncryptedIndex::DropIndex, Unlocked(), docs::kDeleteIndex)
      .def("train", &Train, "n_lists"_a = py::none(), "batch_size"_a = py::none(),
           "max_iters"_a = py::none(), "tolerance"_a = py::none(), "max_memory"_a = py::none(),
           "show_progress"_a = false, docs::kTrain)
      .def("upsert", &Upsert, "arg1"_a, "arg2"_a = py::none(), "show_progress"_a = false,
           docs::kUpsert)
      .def("query", &Query, "query_vectors"_a = py::none(), "query_contents"_a = py::none(),
           "top_k"_a = py::none(), "n_probes"_a = py::none(), "filters"_a = py::dict(),
           "include"_a = distance_and_metadata, "greedy"_a = false,
           "max_distance"_a = py::none(), "vectors_as"_a = "list", "recall"_a = py::none(),
           docs::kQuery)
      .def("get_num_vectors", &EncryptedIndex::GetNumVectors, Unlocked(), docs::kGetNumVectors)
      .def("__repr__", &Repr);
  // These register further methods on the same class object.
  BindIndexVerbs(index_class);
  BindIndexVerify(index_class);
}

}  // namespace zorvex::bindings
