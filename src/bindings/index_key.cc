#include "bindings/index_key.h"

#include <stdexcept>
#include <string>

#include "bindings/type_name.h"

namespace py = pybind11;

namespace zorvex::bindings {
namespace {

// A malformed key is refused as ValueError like the other key messages, not
// as the binding library's cast error. The message names the element's
// position and type, never its value: it is part of someone's key. Only true
// integers count (int, NumPy integers: whatever has __index__, bool aside):
// a float, Fraction or Decimal would be truncated into another key.
uint8_t ByteAt(const py::handle& value, size_t i) {
  auto refuse = [&](const std::string& what) {
    throw std::invalid_argument("index_key elements must be integers from 0 to 255 (element " +
                                std::to_string(i) + " is " + what + ")");
  };
  if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
    refuse("of type " + TypeName(value));
  }
  const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!number) {
    PyErr_Clear();
    refuse("of type " + TypeName(value));
  }
  int overflow = 0;
  const long byte = PyLong_AsLongAndOverflow(number.ptr(), &overflow);
  if (overflow != 0 || byte < 0 || byte > 255) refuse("out of range");
  return static_cast<uint8_t>(byte);
}

}  // namespace

zorvex::internal::SecretKey IndexKeyFromPython(const py::handle& key) {
  zorvex::internal::SecretKey secret;
  zorvex::internal::Key32& out = secret.mutable_bytes();
  if (py::isinstance<py::bytes>(key)) {
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(key.ptr(), &bytes, &size) != 0) throw py::error_already_set();
    if (static_cast<size_t>(size) != out.size()) {
      throw std::invalid_argument("index_key must be exactly 32 bytes");
    }
    std::copy(bytes, bytes + size, out.begin());
    return secret;
  }
  if (py::isinstance<py::list>(key) || py::isinstance<py::tuple>(key)) {
    const auto items = py::reinterpret_borrow<py::sequence>(key);
    if (items.size() != out.size()) {
      throw std::invalid_argument("index_key must be exactly 32 elements");
    }
    for (size_t i = 0; i < out.size(); ++i) out[i] = ByteAt(items[i], i);
    return secret;
  }
  if (!py::hasattr(key, "__getitem__") || !py::hasattr(key, "__len__")) {
    throw std::invalid_argument(
        "index_key must be bytes, list, tuple, or array-like object with 32 elements");
  }
  const Py_ssize_t size = PyObject_Size(key.ptr());
  if (size < 0) throw py::error_already_set();
  if (static_cast<size_t>(size) != out.size()) {
    throw std::invalid_argument("index_key must be exactly 32 elements");
  }
  for (size_t i = 0; i < out.size(); ++i) out[i] = ByteAt(key[py::int_(i)], i);
  return secret;
}

}  // namespace zorvex::bindings
