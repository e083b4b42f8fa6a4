// ByteMatrix: a batch of equal-length byte rows in one contiguous buffer, row
// after row (size rows * row_length). The batch type of encryption and of the
// fixed-size store operations. A value type: copy and move freely.
#ifndef ZORVEX_BASE_BYTE_MATRIX_H_
#define ZORVEX_BASE_BYTE_MATRIX_H_

#include <cstdint>
#include <vector>

namespace zorvex::internal {

// One value as stores and ciphers see it: opaque bytes.
using Bytes = std::vector<uint8_t>;

struct ByteMatrix {
  uint64_t rows = 0;
  uint64_t row_length = 0;
  std::vector<uint8_t> data;  // size rows * row_length

  ByteMatrix() = default;
  // Zero-filled rows x row_length bytes. A product above 64 bits throws
  // std::length_error.
  ByteMatrix(uint64_t rows, uint64_t row_length);

  // Splits `bytes` into rows of `row_length`. A zero row length, or one that
  // does not divide the length, throws std::invalid_argument "Data size must be
  // a multiple of the number of columns" (so an empty string cannot become a
  // one-row matrix).
  static ByteMatrix FromBytes(std::vector<uint8_t> bytes, uint64_t row_length);
  // One row holding all of `bytes`.
  static ByteMatrix FromBytes(std::vector<uint8_t> bytes);

  uint8_t* Row(uint64_t i) { return data.data() + i * row_length; }
  const uint8_t* Row(uint64_t i) const { return data.data() + i * row_length; }
};

}  // namespace zorvex::internal

#endif  // ZORVEX_BASE_BYTE_MATRIX_H_
