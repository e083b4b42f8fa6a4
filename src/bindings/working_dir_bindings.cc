#include "bindings/bindings.h"
#include "bindings/working_dir.h"

namespace py = pybind11;

namespace zorvex::bindings {

void BindWorkingDir(py::module_& m) {
  m.def("set_working_dir", &SetWorkingDir, py::arg("path"),
        "Sets the working directory for the ZorvexDB client: clients created afterwards resolve "
        "relative sqlite database paths against it.");
}

}  // namespace zorvex::bindings
