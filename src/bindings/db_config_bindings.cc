// DBConfig: a storage location named by a word ("memory", "postgres", "redis", "sqlite",
// "none").
#include <pybind11/stl.h>

#include <string>

#include "bindings/bindings.h"
#include "bindings/db_config_repr.h"
#include "bindings/strict_arguments.h"
#include "base/db_config.h"
#include "base/db_config_url.h"

namespace py = pybind11;

namespace zorvex::bindings {

std::string DBConfigRepr(const DBConfig& config) {
  auto quoted = [](const std::string& s) { return py::repr(py::str(s)).cast<std::string>(); };
  std::string text = "DBConfig(" + quoted(LocationName(config.location));
  if (config.table_name) text += ", table_name=" + quoted(*config.table_name);
  if (config.connection_string) text += ", connection_string=<hidden>";
  return text + ")";
}

void BindDBConfig(py::module_& m) {
  py::class_<DBConfig>(m, "DBConfig",
                       "Where one of an index's stores lives: 'memory', 'postgres', 'redis', "
                       "'sqlite' (the connection string is the database file's path) or 'none' "
                       "(take the index location), with an optional table name and connection "
                       "string.")
      .def(py::init([](py::handle location, py::handle table_name,
                       py::handle connection_string) {
             // Both strings reach C APIs (SQL, a file path): a NUL would cut them short.
             return DBConfig(LocationFromName(TextArgument(location, "location")),
                             OptionalNameArgument(table_name, "table_name"),
                             OptionalNameArgument(connection_string, "connection_string"));
           }),
           py::arg("location"), py::arg("table_name") = py::none(),
           py::arg("connection_string") = py::none(),
           R"(Describe a storage location.

Args:
    location (str): "memory" (this process only), "postgres", "sqlite" (a
        local database file), "redis" (not supported by the Lite edition's
        Client) or "none" (take the index location).
    table_name (str | None): the table, for a database location.
    connection_string (str | None): e.g. "postgresql://user:password@host/db",
        or the database file's path for "sqlite"; never shown by repr().

Raises:
    TypeError: an argument that is not a str (or None where allowed).
    ValueError: another location word, or a NUL character in table_name or
        connection_string.

Example:
    >>> zorvexdb_lite.DBConfig("postgres", "vectors", "postgresql://localhost/db")
    DBConfig('postgres', table_name='vectors', connection_string=<hidden>))")
      .def_static("from_url", &DBConfigFromUrl, py::arg("url"),
                  R"(A location from one URL.

Args:
    url (str): one of
        "memory://" (this process only),
        "sqlite:///relative/file.db" or "sqlite:////absolute/file.db" (a local
            database file; a relative path is taken from the working directory),
        "postgresql://user:password@host:5432/db?table=vectors" (or
            postgres://; the table parameter is required, the others go to
            the server),
        "redis://host:6379/0" (rediss:// for TLS; no user or password).
        Every form but memory:// may add "?table=<name>".

Returns:
    DBConfig

Raises:
    ValueError: another scheme or a malformed URL; the message never repeats
        the URL, which may hold a password.

Example:
    >>> zorvexdb_lite.DBConfig.from_url("sqlite:///vectors.db")
    DBConfig('sqlite', connection_string=<hidden>))")
      .def_property_readonly(
          "location", [](const DBConfig& c) { return LocationName(c.location); },
          "The location word.")
      .def_property_readonly(
          "table_name", [](const DBConfig& c) { return c.table_name; }, "Table name, or None.")
      .def_property_readonly(
          "connection_string", [](const DBConfig& c) { return c.connection_string; },
          "Connection string, or None.")
      .def("__repr__", &DBConfigRepr);
}

}  // namespace zorvex::bindings
