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
  for (auto [length, row] : {std::pair<size_t, uint64_t>{6, 4}, {6, 0}, {0, 0}}) {
    EXPECT_THROW(
        {
          try {
            ByteMatrix::FromBytes(std::vector<uint8_t>(length), row);
          } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Data size must be a multiple of the number of columns");
            throw;
          }
        },
        std::invalid_argument);
  }
  EXPECT_THROW(ByteMatrix::FromBytes({}), std::invalid_argument);
}

}  // namespace
}  // namespace zorvex::internal
