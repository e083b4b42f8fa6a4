// DBConfig: a storage location named by a word ("memory", "postgres", "redis", "sqlite",
// "none").
#include <pybind11/stl.h>

#include <string>

#include "bindings/bindings.h"
#include "base/db_config.h"

namespace py = pybind11;

namespace zorvex::bindings {
namespace {

// The connection string usually carries a password, so it is never shown.
std::string Repr(const DBConfig& config) {
  auto quoted = [](const std::string& s) { return py::repr(py::str(s)).cast<std::string>(); };
  std::string text = "DBConfig(" + quoted(LocationName(config.location));
  if (config.table_name) text += ", table_name=" + quoted(*config.table_name);
  if (config.connection_string) text += ", connection_string=<hidden>";
  return text + ")";
}

}  // namespace

void BindDBConfig(py::module_& m) {
  py::class_<DBConfig>(m, "DBConfig",
                       "Where one of an index's stores lives: 'memory', 'postgres', 'redis', "
                       "'sqlite' (the connection string is the database file's path) or 'none' "
                       "(take the index location), with an optional table name and connection "
                       "string.")
      .def(py::init([](const std::string& location, std::optional<std::string> table_name,
                       std::optional<std::string> connection_string) {
             return DBConfig(LocationFromName(location), std::move(table_name),
                             std::move(connection_string));
           }),
           py::arg("location"), py::arg("table_name") = py::none(),
           py::arg("connection_string") = py::none(),
           "Raises ValueError for a location word other than 'memory', 'postgres', 'redis', "
           "'sqlite' or 'none'.")
      .def_property_readonly(
          "location", [](const DBConfig& c) { return LocationName(c.location); },
          "The location word.")
      .def_property_readonly(
          "table_name", [](const DBConfig& c) { return c.table_name; }, "Table name, or None.")
      .def_property_readonly(
          "connection_string", [](const DBConfig& c) { return c.connection_string; },
          "Connection string, or None.")
      .def("__repr__", &Repr);
}

}  // namespace zorvex::bindings
