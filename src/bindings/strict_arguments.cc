/*
 * Type-strict converters from Python values to C++ strings and id lists, so bytes and other
 * non-str values are refused before they reach storage. The variants build on each other: the
 * optional forms turn None into nullopt and otherwise defer, and the name forms run the NUL check
 * after the str check, so a wrong type is reported before bad content.
 */
#include "bindings/strict_arguments.h"

#include <Python.h>

#include <stdexcept>

#include "bindings/type_name.h"

namespace py = pybind11;

namespace zorvex::bindings {

std::string TextArgument(py::handle value, const char* name) {
  if (!py::isinstance<py::str>(value)) {
    throw py::type_error(std::string(name) + " must be a str, not " + TypeName(value) + ".");
  }
  // The isinstance test above stops pybind11's cast from also accepting bytes here.
  return value.cast<std::string>();
}

std::optional<std::string> OptionalTextArgument(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return TextArgument(value, name);
}

void RequireNoNul(const std::string& text, const char* name) {
  // Any position counts, so a NUL in the middle of "a\0b" is refused as well as a trailing one.
  if (text.find('\0') != std::string::npos) {
    throw std::invalid_argument(std::string(name) + " must not contain a NUL character.");
  }
}

std::string NameArgument(py::handle value, const char* name) {
  std::string text = TextArgument(value, name);
  RequireNoNul(text, name);
  return text;
}

std::optional<std::string> OptionalNameArgument(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return NameArgument(value, name);
}

std::vector<std::string> IdListArgument(py::handle value, const char* name) {
  // Any sequence (a list, a tuple, a NumPy array of str), but not a text itself.
  if (!PySequence_Check(value.ptr()) || py::isinstance<py::str>(value) ||
      py::isinstance<py::bytes>(value) || PyByteArray_Check(value.ptr())) {
    throw py::type_error(std::string(name) + " must be a list of str, not " + TypeName(value) +
                         ".");
  }
  // A snapshot that keeps the elements alive while they are read.
  const py::tuple items = py::tuple(py::reinterpret_borrow<py::object>(value));
  std::vector<std::string> ids;
  ids.reserve(items.size());
  // An empty sequence passes and gives an empty vector. Positions in the error are positions in
  // the snapshot.
  for (size_t i = 0; i < items.size(); ++i) {
    if (!py::isinstance<py::str>(items[i])) {
      throw py::type_error(std::string(name) + " must be a list of str; the element at index " +
                           std::to_string(i) + " is of type " + TypeName(items[i]) + ".");
    }
    ids.push_back(items[i].cast<std::string>());
  }
  return ids;
}

}  // namespace zorvex::bindings
