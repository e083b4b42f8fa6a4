/*
 * Registers the process-wide Logger with Python without handing Python its ownership: the
 * py::nodelete holder and the reference policy on instance() keep Python from deleting it.
 * configure checks file_path through OptionalNameArgument before passing it on, and the level
 * methods bind straight to Logger's own.
 */
#include <pybind11/stl.h>

#include "bindings/bindings.h"
#include "bindings/strict_arguments.h"
#include "base/logger.h"

namespace py = pybind11;

namespace zorvex::bindings {

void BindLogger(py::module_& m) {
  // nodelete because the instance lives for the process and is owned outside Python.
  py::class_<Logger, std::unique_ptr<Logger, py::nodelete>>(
      m, "Logger", "The process-wide logger: timestamped, levelled lines to the console or a file.")
      .def_static("instance", &Logger::Instance, py::return_value_policy::reference,
                  "The process-wide Logger.")
      .def(
          "configure",
          [](Logger& logger, const std::string& level, bool to_file, py::handle file_path) {
            // OptionalNameArgument converts file_path, naming it as "file_path" in any message,
            // before Configure runs.
            logger.Configure(level, to_file, OptionalNameArgument(file_path, "file_path"));
          },
          py::arg("level"), py::arg("to_file") = false,
           py::arg("file_path") = py::none(),
           R"(Set the level and where lines go.

Args:
    level (str): "info", "warning", "error" or "critical"; lower levels are dropped.
    to_file (bool): append to a file instead of the console (INFO and WARNING
        to standard output, the others to standard error).
    file_path (str | None): the file; None means "zorvex_client.log" in the
        working directory. A file that cannot be opened is reported on
        standard error and the console is kept.

Raises:
    ValueError: any other level word, or a NUL character in file_path.

Example:
    >>> zorvexdb_lite.Logger.instance().configure("info", to_file=True, file_path="zv.log"))")
      .def("info", &Logger::Info, "Write a line at INFO.")
      .def("warning", &Logger::Warning, "Write a line at WARNING.")
      .def("error", &Logger::Error, "Write a line at ERROR.")
      .def("critical", &Logger::Critical, "Write a line at CRITICAL.")
      .def("debug", &Logger::Debug, "Accepted and dropped: there is no debug level.");
}

}  // namespace zorvex::bindings
