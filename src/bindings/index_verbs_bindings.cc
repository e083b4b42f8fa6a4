// The item verbs of index_verbs.h. Arguments are checked and converted with
// the interpreter lock held; the index works without it. Messages name counts
// and positions, never ids, metadata or contents.
#include <pybind11/stl.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bindings/error_mapping.h"
#include "bindings/get_results.h"
#include "bindings/index_verbs.h"
#include "bindings/index_verbs_docs.h"
#include "bindings/json_text.h"
#include "bindings/query_arguments.h"
#include "bindings/strict_arguments.h"
#include "bindings/type_name.h"

namespace py = pybind11;

namespace zorvex::bindings {
namespace {

using Ids = std::optional<std::vector<std::string>>;

// A page of `limit` items (None: all) after the first `offset`.
PageParams PageOf(std::optional<int64_t> limit, int64_t offset, std::string filters) {
  // Both checks run before the casts to uint64_t, where a negative value would wrap to a huge
  // count, so offset=-1 is refused instead of skipping nearly every item.
  if (offset < 0) throw std::invalid_argument("offset must be 0 or more.");
  if (limit && *limit < 0) throw std::invalid_argument("limit must be 0 or more, or None.");
  PageParams page;
  page.filters = std::move(filters);
  page.offset = static_cast<uint64_t>(offset);
  // An unset limit leaves page.limit empty; Get's id path reads that as all found items through
  // value_or.
  if (limit) page.limit = static_cast<uint64_t>(*limit);
  return page;
}

// Only the pair is refused here; neither given is left to each verb: Get reads it as every item,
// Delete refuses it.
void RefuseIdsWithFilters(const Ids& ids, py::handle filters) {
  if (ids && !filters.is_none()) {
    throw std::invalid_argument("Give ids or filters, not both.");
  }
}

// Ids as any sequence of str (strict_arguments.h); None: not given.
Ids IdsArgument(py::handle ids) {
  // None maps to nullopt, which Get and Delete read as 'ids not given', apart from any list.
  if (ids.is_none()) return std::nullopt;
  return IdListArgument(ids, "ids");
}

// Every argument that touches Python (ids, include words, vector form, filter text, page bounds)
// is converted before the lock is dropped, so bad arguments fail early and the index call runs on
// plain C++ values.
py::list Get(EncryptedIndex& index, py::handle id_list, py::handle filters,
             std::optional<int64_t> limit, int64_t offset,
             const std::vector<std::string>& include, const std::string& vectors_as) {
  const Ids ids = IdsArgument(id_list);
  RefuseIdsWithFilters(ids, filters);
  const std::vector<internal::ItemField> fields = GetFields(include);
  const VectorForm form = VectorFormOf(vectors_as);
  const PageParams page = PageOf(limit, offset, FilterText(filters));
  std::vector<GetResult> items;
  {
    const py::gil_scoped_release unlocked;
    if (!ids) {
      items = index.GetPage(page, fields);
    } else {
      items = index.Get(*ids, fields);
      // Ids name the items already; the page is cut from those found.
      const size_t begin = std::min<uint64_t>(page.offset, items.size());
      const size_t end = std::min<uint64_t>(items.size(),
                                            begin + page.limit.value_or(items.size()));
      // The kept slice is moved, not copied, into a new vector.
      items = std::vector<GetResult>(std::make_move_iterator(items.begin() + begin),
                                     std::make_move_iterator(items.begin() + end));
    }
  }
  // Back under the lock, since building dicts and arrays needs the interpreter.
  return GetResultsToPython(items, fields, form);
}

// Returns None on the id path and an int on the filter path, so the Python result type depends on
// which argument was given.
py::object Delete(EncryptedIndex& index, py::handle id_list, py::handle filters) {
  const Ids ids = IdsArgument(id_list);
  RefuseIdsWithFilters(ids, filters);
  if (ids) {
    const py::gil_scoped_release unlocked;
    index.Delete(*ids);
    return py::none();
  }
  // A filter of {} is not None and passes this check; FilterText turns it into empty text before
  // DeleteWhere sees it.
  if (filters.is_none()) throw std::invalid_argument("Give the ids or the filters to delete.");
  const std::string text = FilterText(filters);
  uint64_t deleted = 0;
  {
    const py::gil_scoped_release unlocked;
    deleted = index.DeleteWhere(text);
  }
  return py::int_(deleted);
}

// One optional value per id from a list aligned with the ids; None keeps the
// item's own. `convert` turns a value into what the index stores.
template <typename T, typename Convert>
std::vector<std::optional<T>> AlignedValues(py::handle values, const char* what,
                                            Convert&& convert) {
  // None and an empty list both give an empty vector.
  std::vector<std::optional<T>> out;
  if (values.is_none()) return out;
  // Only a list or tuple is taken, so a generator or other iterable is refused with its type name.
  if (!py::isinstance<py::list>(values) && !py::isinstance<py::tuple>(values)) {
    throw std::invalid_argument(std::string(what) + " must be a list with one entry per id, not " +
                                TypeName(values) + ".");
  }
  size_t i = 0;
  for (const py::handle value : values) {
    if (value.is_none()) {
      out.emplace_back();
    } else {
      // The position is passed so a converter can name the entry in its message, as the contents
      // converter does.
      out.emplace_back(convert(value, i));
    }
    ++i;
  }
  return out;
}

void Update(EncryptedIndex& index, const std::vector<std::string>& ids, py::handle metadata,
            py::handle contents) {
  // Wrapped so that failures from conversion, JSON and the index itself surface as ValueError, as
  // the update docstring states.
  EveryFailureAsValueError([&] {
    auto metadata_texts = AlignedValues<std::string>(
        metadata, "metadata", [](py::handle value, size_t) { return JsonDumps(value); });
    auto contents_bytes = AlignedValues<internal::Bytes>(
        contents, "contents", [](py::handle value, size_t i) {
          std::string bytes;
          if (py::isinstance<py::bytes>(value)) {
            bytes = value.cast<std::string>();
          } else if (py::isinstance<py::str>(value)) {
            // pybind11 encodes a str as UTF-8 when casting to std::string, so text contents are
            // stored as their UTF-8 bytes.
            bytes = value.cast<std::string>();  // UTF-8
          } else {
            throw std::invalid_argument("The contents at index " + std::to_string(i) +
                                        " must be bytes, str or None, not " + TypeName(value) +
                                        ".");
          }
          return internal::Bytes(bytes.begin(), bytes.end());
        });
    // Both None leave both vectors empty; only that case is refused.
    if (metadata.is_none() && contents.is_none()) {
      throw std::invalid_argument("Give metadata or contents to update.");
    }
    // The lock is dropped only once every value is a C++ string or byte vector, and inside the
    // wrapper so index errors are mapped too.
    const py::gil_scoped_release unlocked;
    index.Update(ids, std::move(metadata_texts), std::move(contents_bytes));
  });
}

// FilterText runs under the lock; None and {} both give empty text.
uint64_t Count(EncryptedIndex& index, py::handle filters) {
  const std::string text = FilterText(filters);
  const py::gil_scoped_release unlocked;
  return index.Count(text);
}

std::vector<std::string> ListIds(EncryptedIndex& index, std::optional<int64_t> limit,
                                 int64_t offset) {
  // Runtime errors such as a deleted index come out as ValueError here, matching the list_ids
  // docstring, while count and get leave them as RuntimeError.
  return RuntimeErrorsAsValueError([&] {
    const PageParams page = PageOf(limit, offset, std::string());
    const py::gil_scoped_release unlocked;
    return index.ListIDsPage(page);
  });
}

// {recall: probes} as training measured it, None when it did not.
py::object RecallProbes(const IndexStats& stats) {
  // An empty map means training did not measure recall, returned as None rather than {}.
  if (stats.recall_probes.empty()) return py::none();
  py::dict probes;
  for (const auto& [level, count] : stats.recall_probes) probes[py::float_(level)] = count;
  return std::move(probes);
}

py::dict Stats(EncryptedIndex& index) {
  IndexStats stats;
  {
    const py::gil_scoped_release unlocked;
    stats = index.Stats();
  }
  using namespace pybind11::literals;
  // total is summed here from the four byte counts, e.g. 100 + 50 + 30 + 20 = 200; an empty model
  // name becomes None.
  return py::dict(
      "items"_a = stats.items, "entries"_a = stats.entries, "dead_entries"_a = stats.dead_entries,
      "dimension"_a = stats.dimension, "metric"_a = stats.metric, "trained"_a = stats.trained,
      "lists"_a = stats.lists, "quantizer_version"_a = stats.quantizer_version,
      "list_sizes"_a = py::dict("min"_a = stats.list_min, "median"_a = stats.list_median,
                                "max"_a = stats.list_max, "imbalance"_a = stats.list_imbalance),
      "cache"_a = py::dict("capacity"_a = stats.cache_capacity, "lists"_a = stats.cached_lists,
                           "hits"_a = stats.cache_hits, "misses"_a = stats.cache_misses),
      "bytes"_a = py::dict("records"_a = stats.record_bytes, "contents"_a = stats.content_bytes,
                           "index"_a = stats.index_bytes, "config"_a = stats.config_bytes,
                           "total"_a = stats.record_bytes + stats.content_bytes +
                                       stats.index_bytes + stats.config_bytes),
      "embedding_model"_a = stats.embedding_model.empty() ? py::object(py::none())
                                                          : py::object(py::str(stats.embedding_model)),
      "recall_probes"_a = RecallProbes(stats));
}

}  // namespace

void BindIndexVerbs(EncryptedIndexClass& index_class) {
  using namespace pybind11::literals;
  // The default include asks for all three fields; GetFields checks the words on each call.
  const std::vector<std::string> all_fields = {"vector", "contents", "metadata"};
  index_class
      .def("get", &Get, "ids"_a = py::none(), "filters"_a = py::none(), "limit"_a = py::none(),
           "offset"_a = 0, "include"_a = all_fields, "vectors_as"_a = "list", docs::kGet)
      .def("delete", &Delete, "ids"_a = py::none(), "filters"_a = py::none(), docs::kDelete)
      .def("update", &Update, "ids"_a, "metadata"_a = py::none(), "contents"_a = py::none(),
           docs::kUpdate)
      .def("count", &Count, "filters"_a = py::none(), docs::kCount)
      .def("list_ids", &ListIds, "limit"_a = py::none(), "offset"_a = 0, docs::kListIds)
      .def("stats", &Stats, docs::kStats);
}

}  // namespace zorvex::bindings
