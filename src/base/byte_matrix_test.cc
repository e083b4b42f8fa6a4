/*
 * Checks how ByteMatrix splits a byte vector into rows and how it refuses shapes it cannot hold.
 * FromBytes rejects a row length that is zero or leaves a remainder, and the sizing constructor
 * rejects a rows-by-length product beyond 64 bits; each refusal has an exact message.
 */
#include "base/byte_matrix.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zorvex::internal {
namespace {

TEST(ByteMatrix, SplitsIntoRowsOrRefuses) {
  ByteMatrix m = ByteMatrix::FromBytes({1, 2, 3, 4, 5, 6}, 3);
  EXPECT_EQ(m.rows, 2u);
  EXPECT_EQ(m.Row(1)[0], 4);
  EXPECT_EQ(ByteMatrix::FromBytes({9, 9}).rows, 1u);
  // Six bytes in rows of four leave a remainder of two. A zero row length is refused before any
  // division, even for zero bytes.
  for (auto [length, row] : {std::pair<size_t, uint64_t>{6, 4}, {6, 0}, {0, 0}}) {
    EXPECT_THROW(
        {
          try {
            ByteMatrix::FromBytes(std::vector<uint8_t>(length), row);
          } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Data size must be a multiple of the number of columns");
            // Rethrowing after the message check lets EXPECT_THROW still see the exception type.
            throw;
          }
        },
        std::invalid_argument);
  }
  // The one-row form passes the vector's own length as the row length. That length is zero here,
  // so an empty vector hits the zero-row-length refusal.
  EXPECT_THROW(ByteMatrix::FromBytes({}), std::invalid_argument);
}

// Sizes whose product passes 64 bits used to wrap into a small buffer.
TEST(ByteMatrix, RefusesSizesAbove64Bits) {
  struct Case {
    uint64_t rows, row_length;
    const char* message;
  } cases[] = {
      {uint64_t{1} << 32, uint64_t{1} << 32,
       "A matrix of 4294967296 rows of 4294967296 bytes is too large"},
      {2, uint64_t{1} << 63, "A matrix of 2 rows of 9223372036854775808 bytes is too large"},
      {~uint64_t{0}, 2, "A matrix of 18446744073709551615 rows of 2 bytes is too large"},
  };
  for (const Case& c : cases) {
    try {
      ByteMatrix(c.rows, c.row_length);
      ADD_FAILURE() << c.message;
    } catch (const std::length_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Products that fit are allocated as asked, zero rows of any length included.
  EXPECT_EQ(ByteMatrix(0, ~uint64_t{0}).data.size(), 0u);
  EXPECT_EQ(ByteMatrix(3, 5).data, std::vector<uint8_t>(15, 0));
}

}  // namespace
}  // namespace zorvex::internal
