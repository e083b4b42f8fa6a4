/*
 * Turns a Python location into a DBConfig, and derives the configuration location from an index
 * location.
 */
#include "bindings/location_argument.h"

#include <string>

#include "base/db_config_url.h"

namespace py = pybind11;

namespace zorvex::bindings {

DBConfig LocationOf(py::handle location, const char* what) {
  if (py::isinstance<py::str>(location)) return DBConfigFromUrl(location.cast<std::string>());
  if (py::isinstance<DBConfig>(location)) return location.cast<DBConfig>();
  throw py::type_error(std::string(what) + " must be a DBConfig or a URL str.");
}

DBConfig ConfigLocationBeside(const DBConfig& index) {
  DBConfig config = index;
  // Example: index table "items" gives config table "items_config"; other locations are an
  // unchanged copy.
  if (index.location == Location::POSTGRES && index.table_name) *config.table_name += "_config";
  return config;
}

}  // namespace zorvex::bindings
