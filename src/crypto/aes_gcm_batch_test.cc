#include <gtest/gtest.h>
#include <omp.h>

#include <random>
#include <set>
#include <string>

#include "crypto/aes_gcm.h"
#include "crypto/testing/crypto_test_support.h"

namespace zorvex::internal {
namespace {

using zorvex::testing::ErrorLogCapture;
using zorvex::testing::ExpectLoggedFailure;
using zorvex::testing::LibraryOpen;
using zorvex::testing::RandomBytes;
using zorvex::testing::RandomKey;

std::vector<uint8_t> RowOf(const ByteMatrix& m, uint64_t i) {
  return std::vector<uint8_t>(m.Row(i), m.Row(i) + m.row_length);
}

// Sets the process-wide OpenMP thread count for one scope.
class ThreadCount {
 public:
  explicit ThreadCount(int threads) : saved_(omp_get_max_threads()) {
    omp_set_num_threads(threads);
  }
  ~ThreadCount() { omp_set_num_threads(saved_); }

 private:
  int saved_;
};

// Teams larger or smaller than the row count, and uneven splits, must each
// handle every row exactly once: a skipped row would stay zero and not open.
TEST(AesGcmBatch, RoundTripsEveryRowWhateverTheTeam) {
  std::mt19937_64 rng(21);
  const Key32 key = RandomKey(rng);
  for (int threads : {1, 2, 3}) {
    for (uint64_t rows : {1, 2, 5, 301}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + " rows " + std::to_string(rows));
      ThreadCount team(threads);
      const ByteMatrix plain = ByteMatrix::FromBytes(RandomBytes(rng, rows * 37), 37);
      const ByteMatrix records = AesGcmEncryptBatch(plain, key);
      ASSERT_EQ(records.rows, rows);
      ASSERT_EQ(records.row_length, 37u + 28u);
      for (uint64_t i = 0; i < rows; ++i) {
        EXPECT_EQ(LibraryOpen(RowOf(records, i), key), RowOf(plain, i)) << "row " << i;
      }
      const ByteMatrix opened = AesGcmDecryptBatch(records, key);
      EXPECT_EQ(opened.rows, rows);
      EXPECT_EQ(opened.row_length, 37u);
      EXPECT_EQ(opened.data, plain.data);
    }
  }
}

TEST(AesGcmBatch, EveryRowTakesItsOwnIv) {
  std::mt19937_64 rng(22);
  const Key32 key = RandomKey(rng);
  ThreadCount team(2);
  // Identical rows, so only the IVs can make the records differ.
  const ByteMatrix records = AesGcmEncryptBatch(ByteMatrix(1000, 16), key);
  std::set<std::vector<uint8_t>> ivs;
  for (uint64_t i = 0; i < records.rows; ++i) {
    ivs.insert(std::vector<uint8_t>(records.Row(i), records.Row(i) + 12));
  }
  EXPECT_EQ(ivs.size(), records.rows);
}

TEST(AesGcmBatch, EmptyBatchesGiveEmptyMatrices) {
  std::mt19937_64 rng(23);
  const Key32 key = RandomKey(rng);
  ErrorLogCapture log;
  const ByteMatrix records = AesGcmEncryptBatch(ByteMatrix(0, 540), key);
  EXPECT_EQ(records.rows, 0u);
  EXPECT_EQ(records.row_length, 568u);
  EXPECT_TRUE(records.data.empty());
  const ByteMatrix plain = AesGcmDecryptBatch(records, key);
  EXPECT_EQ(plain.rows, 0u);
  EXPECT_EQ(plain.row_length, 540u);
  EXPECT_TRUE(plain.data.empty());
  EXPECT_TRUE(log.Lines().empty());
}

TEST(AesGcmBatch, CountsFailedRowsAfterTryingAll) {
  std::mt19937_64 rng(24);
  const Key32 key = RandomKey(rng);
  ThreadCount team(2);
  ByteMatrix records =
      AesGcmEncryptBatch(ByteMatrix::FromBytes(RandomBytes(rng, 10 * 40), 40), key);
  // One bit each in the IV, the ciphertext and the tag of rows in both halves.
  records.Row(1)[0] ^= 0x01;
  records.Row(4)[20] ^= 0x80;
  records.Row(9)[67] ^= 0x10;
  ExpectLoggedFailure("Failed to decrypt 3 ciphertexts",
                      [&] { AesGcmDecryptBatch(records, key); });

  Key32 wrong_key = key;
  wrong_key[0] ^= 1;
  ExpectLoggedFailure("Failed to decrypt 10 ciphertexts",
                      [&] { AesGcmDecryptBatch(records, wrong_key); });

  // Rows that cannot even hold IV and tag are refused without being read.
  ExpectLoggedFailure("Failed to decrypt 2 ciphertexts",
                      [&] { AesGcmDecryptBatch(ByteMatrix(2, 27), key); });
}

}  // namespace
}  // namespace zorvex::internal
