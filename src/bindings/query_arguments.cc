/*
 * Converts query arguments between Python and the index: query input as text embedded by the
 * index's model, a NumPy array or a list of rows; filter dicts to JSON text; include words to
 * codes; and results back into lists of dicts per query. DropBeyond and NeighbourIDs work on raw
 * results, and AttachItemFields merges separately fetched item fields into the result dicts in
 * place.
 */
#include "bindings/query_arguments.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "bindings/embedding_bridge.h"
#include "bindings/json_text.h"
#include "bindings/type_name.h"

namespace py = pybind11;

namespace zorvex::bindings {
namespace {

bool Contains(const std::vector<std::string>& words, const char* word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

// embedding_model is called only on the text path, so the model is looked up only when needed.
QueryInput QueryInputFromPython(py::handle query_vectors, py::handle query_contents,
                                const std::function<std::string()>& embedding_model) {
  QueryInput input;
  if (query_vectors.is_none()) {
    if (query_contents.is_none()) {
      throw std::invalid_argument("Provide at least one: query_vector or query_contents.");
    }
    const std::string model = embedding_model();
    if (model.empty()) throw std::invalid_argument(kNoEmbeddingModel);
    if (!py::isinstance<py::str>(query_contents)) {
      throw std::invalid_argument("'query_contents' must be of type `str` for auto-embedding.");
    }
    // One text gives one query, so the result is unwrapped.
    input.queries = EmbedQueryText(model, py::reinterpret_borrow<py::str>(query_contents));
    input.single = true;
    return input;
  }
  if (IsNumpyArray(query_vectors)) {
    const auto array = py::reinterpret_borrow<py::array>(query_vectors);
    if (array.ndim() != 1 && array.ndim() != 2) {
      throw py::type_error("query_vector must be a 1D or 2D NumPy array.");
    }
    input.queries = MatrixFromArray(array, true, "query_vector");
    // A 1D array is one query and unwrapped; a 2D array is a batch of rows.
    input.single = array.ndim() == 1;
    return input;
  }
  if (!py::isinstance<py::list>(query_vectors)) {
    throw std::invalid_argument(
        "query_vector must be a 1D or 2D NumPy array or List[List[float]].");
  }
  // A snapshot: converting a row may run code that changes the list.
  const py::tuple rows(py::reinterpret_borrow<py::list>(query_vectors));
  RowsBuilder builder(rows.size(),
                      [](size_t i) { return "row " + std::to_string(i) + " of query_vector"; });
  for (size_t i = 0; i < rows.size(); ++i) builder.Set(i, rows[i]);
  input.queries = std::move(builder).Finish();
  // A list holding one non-empty row, e.g. [[0.1, 0.2]], counts as a single query and is
  // unwrapped; [[]] is not.
  input.single = input.queries.rows() == 1 && input.queries.cols() > 0;
  return input;
}

std::string FilterText(py::handle filters) {
  // None and {} both give empty text.
  if (filters.is_none()) return std::string();
  if (!py::isinstance<py::dict>(filters)) {
    throw py::type_error("filters must be a dict, not " + TypeName(filters) + ".");
  }
  if (py::len(filters) == 0) return std::string();
  try {
    return JsonDumps(filters);
  } catch (py::error_already_set& e) {
    // A dict json.dumps cannot serialize becomes invalid_argument carrying Python's message.
    throw std::invalid_argument("Failed to serialize filters to JSON: " +
                                py::str(e.value()).cast<std::string>());
  }
}

std::vector<int32_t> QueryIncludeCodes(const std::vector<std::string>& include) {
  std::vector<int32_t> codes;
  // Codes follow in this fixed order whatever the order of include; other words add nothing here.
  if (Contains(include, "metadata")) codes.push_back(internal::kIncludeMetadata);
  if (Contains(include, "distance")) codes.push_back(0);
  return codes;
}

py::object QueryResultsToPython(const internal::QueryResults& results, uint64_t n_queries,
                                bool single) {
  const JsonReader json;
  const py::str id_key("id"), distance_key("distance"), metadata_key("metadata");
  py::list per_query;
  for (uint64_t q = 0; q < n_queries; ++q) {
    // Results are laid out per query in rows of k; e.g. k 10 and q 2 need at least 30 ids and
    // distances, and counts[q] at most 10.
    const uint64_t row_end = (q + 1) * results.k;
    if (q >= results.n_queries || q >= results.counts.size() || results.counts[q] < 0 ||
        static_cast<uint64_t>(results.counts[q]) > results.k ||
        row_end > results.result_ids.size() || row_end > results.distances.size()) {
      throw std::out_of_range("Query index is out of bounds");
    }
    // Metadata may be missing for a whole query or an entry; those neighbours get {}.
    const bool has_metadata = q < results.result_metadata.size();
    py::list neighbours;
    for (int32_t j = 0; j < results.counts[q]; ++j) {
      const uint64_t at = q * results.k + static_cast<uint64_t>(j);
      py::dict neighbour;
      neighbour[id_key] = py::str(results.result_ids[at]);
      neighbour[distance_key] = py::float_(results.distances[at]);
      const bool stored =
          has_metadata && static_cast<size_t>(j) < results.result_metadata[q].size();
      // JsonReader gives {} for empty text, so an item without stored metadata also yields {}.
      neighbour[metadata_key] = stored ? json.Read(results.result_metadata[q][j]) : py::dict();
      neighbours.append(std::move(neighbour));
    }
    per_query.append(std::move(neighbours));
  }
  // A single query returns its neighbour list directly instead of a list of one list.
  if (single && per_query.size() == 1) return per_query[0];
  return std::move(per_query);
}

void DropBeyond(internal::QueryResults& results, double max_distance) {
  // Written as !(x >= 0) so NaN is refused along with negatives.
  if (!(max_distance >= 0)) {
    throw std::invalid_argument("max_distance must be a number of 0 or more.");
  }
  for (uint64_t q = 0; q < results.counts.size(); ++q) {
    int32_t kept = 0;
    // Keeps only the leading run within max_distance: distances 0.1, 0.4, 0.2 with max 0.3 keep
    // one.
    while (kept < results.counts[q] &&
           results.distances[q * results.k + static_cast<uint64_t>(kept)] <= max_distance) {
      ++kept;
    }
    results.counts[q] = kept;
  }
}

std::vector<std::string> NeighbourIDs(const internal::QueryResults& results) {
  std::vector<std::string> ids;
  // Views point into results' strings, which outlive this local set; ids keeps first-seen order
  // across queries.
  std::unordered_set<std::string_view> seen;
  for (uint64_t q = 0; q < results.counts.size(); ++q) {
    for (int32_t j = 0; j < results.counts[q]; ++j) {
      const std::string& id = results.result_ids[q * results.k + static_cast<uint64_t>(j)];
      if (seen.insert(id).second) ids.push_back(id);
    }
  }
  return ids;
}

void AttachItemFields(const py::object& results, bool single, const py::list& fetched) {
  const py::str id_key("id"), metadata_key("metadata");
  py::dict by_id;
  for (const py::handle item : fetched) by_id[item[id_key]] = item;
  auto attach = [&](const py::list& neighbours) {
    py::list kept;
    for (const py::handle neighbour : neighbours) {
      const py::object id = neighbour[id_key];
      // Neighbours with no fetched item are dropped from the list.
      if (!by_id.contains(id)) continue;
      for (const auto field : py::reinterpret_borrow<py::dict>(by_id[id])) {
        // id and metadata from the query result are kept; other fields are copied from the fetched
        // item.
        if (field.first.equal(id_key) || field.first.equal(metadata_key)) continue;
        neighbour[field.first] = field.second;
      }
      kept.append(neighbour);
    }
    // Slice assignment replaces the list's contents in place, so the outer results object sees the
    // change.
    neighbours.attr("__setitem__")(py::slice(py::none(), py::none(), py::none()), kept);
  };
  if (single) {
    // With single, results is itself the neighbour list.
    attach(py::reinterpret_borrow<py::list>(results));
    return;
  }
  for (const py::handle neighbours : results) attach(py::reinterpret_borrow<py::list>(neighbours));
}

}  // namespace zorvex::bindings
