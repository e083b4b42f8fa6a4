#include "base/byte_matrix.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace zorvex::internal {

namespace {

// rows * row_length, refused when the product does not fit: a wrapped size would make a buffer
// smaller than the rows written into it.
uint64_t CheckedSize(uint64_t rows, uint64_t row_length) {
  uint64_t size = 0;
  if (__builtin_mul_overflow(rows, row_length, &size)) {
    throw std::length_error("A matrix of " + std::to_string(rows) + " rows of " +
                            std::to_string(row_length) + " bytes is too large");
  }
  return size;
}

}  // namespace

ByteMatrix::ByteMatrix(uint64_t rows, uint64_t row_length)
    : rows(rows), row_length(row_length), data(CheckedSize(rows, row_length), 0) {}

ByteMatrix ByteMatrix::FromBytes(std::vector<uint8_t> bytes, uint64_t row_length) {
  if (row_length == 0 || bytes.size() % row_length != 0) {
    throw std::invalid_argument("Data size must be a multiple of the number of columns");
  }
  ByteMatrix matrix;
  matrix.rows = bytes.size() / row_length;
  matrix.row_length = row_length;
  matrix.data = std::move(bytes);
  return matrix;
}

ByteMatrix ByteMatrix::FromBytes(std::vector<uint8_t> bytes) {
  const uint64_t length = bytes.size();
  return FromBytes(std::move(bytes), length);
}

}  // namespace zorvex::internal
