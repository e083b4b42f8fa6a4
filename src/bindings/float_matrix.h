// Float matrices from Python values: NumPy arrays and lists of rows become the
// row-major float32 matrices the index reads (EmbeddingMatrix). The values are
// always copied while the interpreter lock is held, so nothing reads the
// caller's memory after the lock is released: a C-contiguous, aligned, native
// float32 array by one memcpy, anything else numeric (float64, integers,
// strided or Fortran-ordered views) by conversion into a fresh float32 array,
// never reinterpreted. Non-numeric
// arrays, arrays of the wrong rank and ragged rows are refused with
// std::invalid_argument before anything is read.
//
// Call every function here with the interpreter lock held. A FloatMatrix may
// be read without the lock (its buffer belongs to it or to an array it keeps
// alive), but must be destroyed with the lock held.
#ifndef ZORVEX_BINDINGS_FLOAT_MATRIX_H_
#define ZORVEX_BINDINGS_FLOAT_MATRIX_H_

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "compute/embedding_matrix.h"

namespace zorvex::bindings {

class FloatMatrix {
 public:
  FloatMatrix() = default;
  // Lends the buffer of `array`, which must be C-contiguous aligned float32
  // holding rows * cols values and no one else may change; the array is kept
  // alive.
  static FloatMatrix Lend(pybind11::array array, uint64_t rows, uint64_t cols);
  // Owns `values` (size rows * cols).
  static FloatMatrix Own(std::vector<float> values, uint64_t rows, uint64_t cols);

  uint64_t rows() const { return rows_; }
  uint64_t cols() const { return cols_; }
  // Valid while this object lives and is not moved from.
  internal::EmbeddingMatrix View() const {
    return {rows_, cols_, lent_ != nullptr ? lent_ : owned_.data()};
  }

 private:
  pybind11::object owner_;  // the lending array, if any
  const float* lent_ = nullptr;
  std::vector<float> owned_;
  uint64_t rows_ = 0;
  uint64_t cols_ = 0;
};

// Whether `value` is a NumPy array. False without asking NumPy when it was
// never imported (then nothing can be an array), so lists work without it.
bool IsNumpyArray(pybind11::handle value);

// A matrix from a NumPy array of two dimensions (or one, read as a single row,
// when `allow_1d`). Refuses another rank ("Expected a 2D array." or "Expected
// a 2D array or a 1D array if allowed."), a non-numeric element type
// ("<what> must hold numbers, not <dtype>.") and a buffer of the wrong size.
FloatMatrix MatrixFromArray(const pybind11::array& array, bool allow_1d, const std::string& what);

// Names row i in messages, e.g. "row 2 of query_vector" (capitalised where
// it starts a sentence).
using RowName = std::function<std::string(size_t)>;

// Builds a matrix of n_rows rows, row by row: each row a list, tuple or
// one-dimensional NumPy array of numbers, all of the length of the first row
// set (the column count). Refuses anything else, and a row of another length,
// with a message naming the row. Rows are best set in ascending order; a row
// never set stays zero.
class RowsBuilder {
 public:
  RowsBuilder(size_t n_rows, RowName row_name);
  void Set(size_t i, pybind11::handle row);
  // Row i from `length` floats already converted.
  void SetValues(size_t i, const float* values, size_t length);
  FloatMatrix Finish() &&;

 private:
  // Where row i's `length` values go, after the length check.
  float* RowStart(size_t i, size_t length);

  size_t n_rows_;
  RowName row_name_;
  size_t cols_ = 0;
  size_t first_row_ = 0;  // the row that fixed cols_, named in messages
  bool shaped_ = false;
  std::vector<float> values_;  // grows to n_rows_ * cols_
};

}  // namespace zorvex::bindings

#endif  // ZORVEX_BINDINGS_FLOAT_MATRIX_H_
