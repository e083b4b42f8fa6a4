// EncryptedIndex.get's conversions: include words to item fields, and the
// fetched items to dictionaries. Call with the interpreter lock held.
#ifndef ZORVEX_BINDINGS_GET_RESULTS_H_
#define ZORVEX_BINDINGS_GET_RESULTS_H_

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "core/item_retrieval.h"
#include "index/operation_params.h"

namespace zorvex::bindings {

// One field per word, in the order the words come ("vector", "metadata",
// "contents"). Another word throws std::invalid_argument naming it and the
// words `allowed` (which the caller's own words, such as "distance", join).
std::vector<internal::ItemField> GetFields(const std::vector<std::string>& include,
                                           const std::vector<std::string>& allowed = {});

// How vectors come back: each a list of floats, or each a row (a view) of one
// float32 NumPy array of shape (items, dimension).
enum class VectorForm { kList, kNumpy };
// "list" or "numpy"; another word throws std::invalid_argument.
VectorForm VectorFormOf(const std::string& word);

// Per item, in order, {"id": ..., then each of `fields` in their order:
// "vector" in `form`, "contents" bytes, "metadata" the stored JSON document
// or {}}.
pybind11::list GetResultsToPython(const std::vector<GetResult>& items,
                                  const std::vector<internal::ItemField>& fields,
                                  VectorForm form = VectorForm::kList);

}  // namespace zorvex::bindings

#endif  // ZORVEX_BINDINGS_GET_RESULTS_H_
