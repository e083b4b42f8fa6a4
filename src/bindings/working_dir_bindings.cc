/*
 * Registers set_working_dir on the module. The path is checked as a name (a str with no NUL)
 * before it replaces the stored directory, so a refused value leaves the old one in place.
 */
#include "bindings/bindings.h"
#include "bindings/strict_arguments.h"
#include "bindings/working_dir.h"

namespace py = pybind11;

namespace zorvex::bindings {

void BindWorkingDir(py::module_& m) {
  m.def(
      "set_working_dir",
      [](py::handle path) { SetWorkingDir(NameArgument(path, "path")); }, py::arg("path"),
        R"(Sets the working directory for the ZorvexDB client.

Clients constructed afterwards receive it and resolve relative sqlite database
paths against it; an empty string makes later clients take none.

Args:
    path (str): the directory.

Raises:
    TypeError: path is not a str.
    ValueError: path contains a NUL character.)");
}

}  // namespace zorvex::bindings
