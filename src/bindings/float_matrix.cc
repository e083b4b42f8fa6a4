/*
 * Turns Python values into FloatMatrix objects. MatrixFromArray checks rank and element kind, then
 * copies a directly readable float32 buffer into an owned vector or lends the float32 copy NumPy
 * made. RowsBuilder fills one growing vector row by row from lists, tuples or 1D arrays, fixes the
 * column count from the first row set, and hands the vector over in Finish.
 */
#include "bindings/float_matrix.h"

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "bindings/type_name.h"

namespace py = pybind11;

namespace zorvex::bindings {
namespace {

using namespace pybind11::literals;

// Integers and floating point are numbers; booleans, complex numbers,
// strings, objects and dates are not.
void RequireNumbers(const py::array& array, const std::string& what) {
  // 'f', 'i' and 'u' are NumPy's floating, signed integer and unsigned integer kinds; bool 'b',
  // complex 'c' and every other kind are refused.
  const char kind = array.dtype().kind();
  if (kind != 'f' && kind != 'i' && kind != 'u') {
    throw std::invalid_argument(what + " must hold numbers, not " +
                                py::str(array.dtype()).cast<std::string>() + ".");
  }
}

// `array` itself when its buffer can be read as float32 values in row order,
// else a float32 C-ordered copy (values converted, never reinterpreted).
py::array AsFloat32Rows(const py::array& array) {
  // The array_t test checks float32 dtype and C-contiguity without converting; the pointer test
  // adds alignment, which a C-contiguous view starting at an odd byte offset can lack.
  const bool lendable = py::isinstance<py::array_t<float, py::array::c_style>>(array) &&
                        reinterpret_cast<uintptr_t>(array.data()) % alignof(float) == 0;
  if (lendable) return array;
  return py::module_::import("numpy").attr("array")(array, "dtype"_a = "float32", "order"_a = "C",
                                                    "copy"_a = true);
}

std::string Capitalized(std::string text) {
  // Only an ASCII lower-case first letter changes, e.g. 'r' minus 32 is 'R'.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  return text;
}

}  // namespace

FloatMatrix FloatMatrix::Lend(py::array array, uint64_t rows, uint64_t cols) {
  FloatMatrix matrix;
  // The pointer is taken before `array` is moved into owner_, because the moved-from handle no
  // longer holds the array.
  matrix.lent_ = static_cast<const float*>(array.data());
  matrix.owner_ = std::move(array);
  matrix.rows_ = rows;
  matrix.cols_ = cols;
  return matrix;
}

FloatMatrix FloatMatrix::Own(std::vector<float> values, uint64_t rows, uint64_t cols) {
  FloatMatrix matrix;
  matrix.owned_ = std::move(values);
  matrix.rows_ = rows;
  matrix.cols_ = cols;
  return matrix;
}

bool IsNumpyArray(py::handle value) {
  // Looks in the interpreter's table of loaded modules, so this never imports NumPy itself.
  if (!PyDict_Contains(PyImport_GetModuleDict(), py::str("numpy").ptr())) return false;
  return py::isinstance<py::array>(value);
}

FloatMatrix MatrixFromArray(const py::array& array, bool allow_1d, const std::string& what) {
  uint64_t rows = 0, cols = 0;
  if (array.ndim() == 1 && allow_1d) {
    rows = 1;
    cols = static_cast<uint64_t>(array.shape(0));
  } else if (array.ndim() == 2) {
    rows = static_cast<uint64_t>(array.shape(0));
    cols = static_cast<uint64_t>(array.shape(1));
  } else {
    throw std::invalid_argument(std::string("Expected a 2D array") +
                                (allow_1d ? " or a 1D array if allowed." : "."));
  }
  RequireNumbers(array, what);
  py::array values = AsFloat32Rows(array);
  // For example, shape (3, 4) gives a count of 12, and a 1D array of 5 values with allow_1d gives
  // 1 by 5.
  const uint64_t count = rows * cols;
  if (static_cast<uint64_t>(values.size()) != count || (count > 0 && values.data() == nullptr)) {
    throw std::invalid_argument("Buffer size mismatch or null pointer.");
  }
  if (values.ptr() == array.ptr()) {
    // The caller's own buffer, which another thread may change once the lock
    // is released: copied now, with the lock held, so that the checks and the
    // index read the same values.
    const auto* data = static_cast<const float*>(values.data());
    return FloatMatrix::Own(std::vector<float>(data, data + count), rows, cols);
  }
  return FloatMatrix::Lend(std::move(values), rows, cols);  // our own converted copy
}

RowsBuilder::RowsBuilder(size_t n_rows, RowName row_name)
    : n_rows_(n_rows), row_name_(std::move(row_name)) {}

// The first call, whatever its i, fixes cols_ and first_row_. For example, row 0 with 3 values
// sets cols_ to 3; row 2 then gives end 9, grows values_ to 9 and writes indices 6 to 8.
float* RowsBuilder::RowStart(size_t i, size_t length) {
  if (!shaped_) {
    shaped_ = true;
    cols_ = length;
    first_row_ = i;
  } else if (length != cols_) {
    throw std::invalid_argument(Capitalized(row_name_(i)) + " has " + std::to_string(length) +
                                " values, but " + row_name_(first_row_) + " has " +
                                std::to_string(cols_) + ": every row must have the same length.");
  }
  const size_t end = (i + 1) * cols_;
  if (values_.size() < end) values_.resize(end);
  return values_.data() + i * cols_;
}

void RowsBuilder::Set(size_t i, py::handle row) {
  const std::string name = Capitalized(row_name_(i));
  const std::string not_numbers = name + " must be a list or 1D array of numbers";
  if (py::isinstance<py::list>(row) || py::isinstance<py::tuple>(row)) {
    const size_t length = static_cast<size_t>(PySequence_Fast_GET_SIZE(row.ptr()));
    float* out = RowStart(i, length);
    for (size_t t = 0; t < length; ++t) {
      // A number's __float__ may run code that changes the list: check its
      // size before every read, and hold the element while converting it.
      if (static_cast<size_t>(PySequence_Fast_GET_SIZE(row.ptr())) != length) {
        throw std::invalid_argument(name + " changed while it was being read.");
      }
      const auto item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(row.ptr(), t));
      const double value = PyFloat_AsDouble(item.ptr());
      // A result of -1.0 with an error set signals failure, while a real -1.0 has no error, so
      // both are tested; the Python error is cleared before the C++ exception replaces it.
      if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw std::invalid_argument(not_numbers + " (element " + std::to_string(t) +
                                    " is of type " + TypeName(item) + ").");
      }
      out[t] = static_cast<float>(value);
    }
    return;
  }
  // A 1D array becomes a 1 by n matrix that is copied into row i; the temporary FloatMatrix is
  // destroyed here, with the lock still held.
  if (IsNumpyArray(row) && py::reinterpret_borrow<py::array>(row).ndim() == 1) {
    const FloatMatrix values =
        MatrixFromArray(py::reinterpret_borrow<py::array>(row), true, name);
    SetValues(i, values.View().data, values.cols());
    return;
  }
  throw std::invalid_argument(not_numbers + " (it is of type " + TypeName(row) + ").");
}

void RowsBuilder::SetValues(size_t i, const float* values, size_t length) {
  float* out = RowStart(i, length);
  if (length > 0) std::memcpy(out, values, length * sizeof(float));
}

FloatMatrix RowsBuilder::Finish() && {
  // Rows never set stay zero: with n_rows_ 4 and rows 0 and 1 set at 3 values, the 6 floats grow
  // to 12. With no row set, cols_ is 0 and nothing is stored.
  values_.resize(n_rows_ * cols_);
  return FloatMatrix::Own(std::move(values_), n_rows_, cols_);
}

}  // namespace zorvex::bindings
