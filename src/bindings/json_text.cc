/*
 * Wraps Python's json module: JsonDumps looks up json.dumps on each call, while JsonReader looks
 * up json.loads once and reuses it.
 */
#include "bindings/json_text.h"

namespace py = pybind11;

namespace zorvex::bindings {

std::string JsonDumps(py::handle value) {
  return py::module_::import("json").attr("dumps")(value).cast<std::string>();
}

JsonReader::JsonReader() : loads_(py::module_::import("json").attr("loads")) {}

py::object JsonReader::Read(const std::string& text) const {
  if (text.empty()) return py::dict();
  return loads_(py::str(text));
}

}  // namespace zorvex::bindings
