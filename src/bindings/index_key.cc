#include "bindings/index_key.h"

#include <stdexcept>

namespace py = pybind11;

namespace zorvex::bindings {

zorvex::internal::Key32 IndexKeyFromPython(const py::handle& key) {
  zorvex::internal::Key32 out{};
  if (py::isinstance<py::bytes>(key)) {
    const std::string bytes = key.cast<std::string>();
    if (bytes.size() != out.size()) {
      throw std::invalid_argument("index_key must be exactly 32 bytes");
    }
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
  }
  if (py::isinstance<py::list>(key) || py::isinstance<py::tuple>(key)) {
    const auto items = py::reinterpret_borrow<py::sequence>(key);
    if (items.size() != out.size()) {
      throw std::invalid_argument("index_key must be exactly 32 elements");
    }
    for (size_t i = 0; i < out.size(); ++i) out[i] = items[i].cast<uint8_t>();
    return out;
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
  for (size_t i = 0; i < out.size(); ++i) out[i] = key[py::int_(i)].cast<uint8_t>();
  return out;
}

}  // namespace zorvex::bindings
