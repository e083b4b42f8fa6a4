// Metadata and filters cross into the index as JSON text written by Python's
// own json.dumps and come back through json.loads, so the index never holds a
// Python object. Call with the interpreter lock held; failures of the json
// module propagate as Python exceptions (pybind11::error_already_set).
#ifndef ZORVEX_BINDINGS_JSON_TEXT_H_
#define ZORVEX_BINDINGS_JSON_TEXT_H_

#include <pybind11/pybind11.h>

#include <string>

namespace zorvex::bindings {

// json.dumps(value).
std::string JsonDumps(pybind11::handle value);

// Reads many texts with one lookup of json.loads: an empty text gives an
// empty dict, any other the document it holds.
class JsonReader {
 public:
  JsonReader();
  pybind11::object Read(const std::string& text) const;

 private:
  pybind11::object loads_;
};

}  // namespace zorvex::bindings

#endif  // ZORVEX_BINDINGS_JSON_TEXT_H_
