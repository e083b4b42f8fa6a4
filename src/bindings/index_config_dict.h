// The configuration dictionary: how the module shows an IndexConfig to Python, with the keys
// "dimension", "metric", "index_type", "n_lists", "pq_dim", "pq_bits" in that order. Call with the
// interpreter lock held.
#ifndef ZORVEX_BINDINGS_INDEX_CONFIG_DICT_H_
#define ZORVEX_BINDINGS_INDEX_CONFIG_DICT_H_

#include <pybind11/pybind11.h>

#include "index/index_config.h"

namespace zorvex::bindings {

// Throws std::invalid_argument "Invalid distance metric" for a metric outside the enumeration.
pybind11::dict IndexConfigDict(const IndexConfig& config);

}  // namespace zorvex::bindings

#endif  // ZORVEX_BINDINGS_INDEX_CONFIG_DICT_H_
