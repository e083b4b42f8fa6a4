// The Python type name of a value, for messages ("int", "NoneType"). Call
// with the interpreter lock held.
#ifndef ZORVEX_BINDINGS_TYPE_NAME_H_
#define ZORVEX_BINDINGS_TYPE_NAME_H_

#include <pybind11/pybind11.h>

#include <string>

namespace zorvex::bindings {

inline std::string TypeName(pybind11::handle value) {
  return pybind11::str(pybind11::type::handle_of(value).attr("__name__")).cast<std::string>();
}

}  // namespace zorvex::bindings

#endif  // ZORVEX_BINDINGS_TYPE_NAME_H_
