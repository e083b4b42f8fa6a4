/*
 * Builds the configuration dictionary from the config's getters, inserting the six keys in a fixed
 * order, with the metric and index type given as name strings.
 */
#include "bindings/index_config_dict.h"

namespace py = pybind11;

namespace zorvex::bindings {

py::dict IndexConfigDict(const IndexConfig& config) {
  py::dict dict;
  dict["dimension"] = config.dimension();
  dict["metric"] = DistanceMetricName(config.metric());
  dict["index_type"] = IndexTypeName(config.index_type());
  dict["n_lists"] = config.n_lists();
  dict["pq_dim"] = config.pq_dim();
  dict["pq_bits"] = config.pq_bits();
  return dict;
}

}  // namespace zorvex::bindings
