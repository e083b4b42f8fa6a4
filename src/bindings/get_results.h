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

// One field per known word, in the order the words come ("vector", "metadata",
// "contents"); other words are ignored.
std::vector<internal::ItemField> GetFields(const std::vector<std::string>& include);

// Per item, in order, {"id": ..., then each of `fields` in their order:
// "vector" a list of floats, "contents" bytes, "metadata" the stored JSON
// document or {}}.
pybind11::list GetResultsToPython(const std::vector<GetResult>& items,
                                  const std::vector<internal::ItemField>& fields);

}  // namespace zorvex::bindings

#endif  // ZORVEX_BINDINGS_GET_RESULTS_H_
