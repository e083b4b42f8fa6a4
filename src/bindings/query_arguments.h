// EncryptedIndex.query's conversions: the query vectors (a NumPy array of one
// or two dimensions, or a list of rows), the filter dictionary, the include
// words, and the results as lists of dictionaries. Call with the interpreter
// lock held.
#ifndef ZORVEX_BINDINGS_QUERY_ARGUMENTS_H_
#define ZORVEX_BINDINGS_QUERY_ARGUMENTS_H_

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bindings/float_matrix.h"
#include "compute/top_k_search.h"

namespace zorvex::bindings {

struct QueryInput {
  FloatMatrix queries;  // one query per row
  // A single query gets its result list itself rather than a list holding it:
  // a one-dimensional array, or a list of exactly one non-empty row.
  bool single = false;
};

// Without query vectors, the text `query_contents` is embedded, as a single
// query, by the index's model, whose name `embedding_model` gives ("" for
// none); it is asked only for a text query. Throws pybind11::type_error for an
// array of another rank, PythonRuntimeError when the text cannot be
// embedded, and std::invalid_argument for every other refusal.
QueryInput QueryInputFromPython(pybind11::handle query_vectors, pybind11::handle query_contents,
                                const std::function<std::string()>& embedding_model);

// The filter text: empty for None or an empty dict, else json.dumps of the
// dict. Throws pybind11::type_error for another type and std::invalid_argument
// "Failed to serialize filters to JSON: ..." when json.dumps fails.
std::string FilterText(pybind11::handle filters);

// Metadata (1) when "metadata" is among the words, then distance (0) when
// "distance" is; other words are ignored.
std::vector<int32_t> QueryIncludeCodes(const std::vector<std::string>& include);

// For each of the `n_queries` queries, a list of {"id", "distance",
// "metadata"} dictionaries in rank order ("metadata" is {} unless requested
// and stored); the single query's list alone when `single`. Throws
// std::out_of_range "Query index is out of bounds" when the results hold
// fewer queries.
pybind11::object QueryResultsToPython(const internal::QueryResults& results, uint64_t n_queries,
                                      bool single);


// Ends each query's row at its last neighbour no farther than `max_distance`
// (rows are nearest first, so the rest are farther). Throws
// std::invalid_argument when `max_distance` is negative or not a number.
void DropBeyond(internal::QueryResults& results, double max_distance);

// Copies the fields of `fetched` (GetResultsToPython of the neighbours' items,
// by id) other than "id" and "metadata" into each neighbour dict of `results`
// (QueryResultsToPython's value: one list when `single`, else a list of
// lists). A neighbour missing from `fetched`, deleted since the query ranked
// it, is dropped.
void AttachItemFields(const pybind11::object& results, bool single, const pybind11::list& fetched);

// The distinct ids of the neighbours, first seen first.
std::vector<std::string> NeighbourIDs(const internal::QueryResults& results);

}  // namespace zorvex::bindings

#endif  // ZORVEX_BINDINGS_QUERY_ARGUMENTS_H_
