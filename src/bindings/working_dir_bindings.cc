#include "bindings/bindings.h"
#include "bindings/working_dir.h"

namespace py = pybind11;

namespace zorvex::bindings {

void BindWorkingDir(py::module_& m) {
  m.def("set_working_dir", &SetWorkingDir, py::arg("path"),
        R"(Sets the working directory for the ZorvexDB client.

Clients constructed afterwards receive it and resolve relative sqlite database
paths against it; an empty string makes later clients take none.

Args:
    path (str): the directory.)");
}

}  // namespace zorvex::bindings
