#include <omp.h>

#include <string>

#include "crypto/aes_gcm.h"
#include "crypto/crypto_failure.h"
#include "crypto/gcm_record.h"

namespace zorvex::internal {
namespace {

// Runs seal_or_open(ctx, row) for rows [0, rows) on the current OpenMP team,
// each thread over one contiguous range with one context keyed once, and
// returns how many rows failed. A thread without a usable context fails its
// whole range. Nothing in the region throws.
template <typename RowFn>
uint64_t ForEachRowInParallel(uint64_t rows, const Key32& key, bool encrypt,
                              const RowFn& seal_or_open) {
  uint64_t failures = 0;
#pragma omp parallel if (rows > 1) reduction(+ : failures)
  {
    // Cut by the team actually running, not the maximum, so no row is skipped
    // when the team is smaller.
    const uint64_t threads = static_cast<uint64_t>(omp_get_num_threads());
    const uint64_t t = static_cast<uint64_t>(omp_get_thread_num());
    const uint64_t base = rows / threads;
    const uint64_t extra = rows % threads;
    const uint64_t begin = t * base + (t < extra ? t : extra);
    const uint64_t end = begin + base + (t < extra ? 1 : 0);
    if (begin < end) {
      CipherContext ctx = NewCipherContext();
      if (!ctx || EVP_CipherInit_ex(ctx.get(), Aes256Gcm(), nullptr, key.data(), nullptr,
                                    encrypt ? 1 : 0) != 1) {
        failures += end - begin;
      } else {
        for (uint64_t row = begin; row < end; ++row) {
          if (seal_or_open(ctx.get(), row) != GcmStatus::kOk) ++failures;
        }
      }
    }
  }
  return failures;
}

}  // namespace

ByteMatrix AesGcmEncryptBatch(const ByteMatrix& plaintexts, const Key32& key) {
  ByteMatrix records(plaintexts.rows, plaintexts.row_length + kRecordOverhead);
  const uint64_t failures = ForEachRowInParallel(
      plaintexts.rows, key, true, [&](EVP_CIPHER_CTX* ctx, uint64_t row) {
        return SealRecord(ctx, nullptr, plaintexts.Row(row), plaintexts.row_length,
                          records.Row(row));
      });
  if (failures != 0) {
    ThrowCryptoFailure("Failed to encrypt " + std::to_string(failures) + " plaintexts");
  }
  return records;
}

ByteMatrix AesGcmDecryptBatch(const ByteMatrix& records, const Key32& key) {
  // Rows too short to hold IV and tag cannot be opened; refuse before the
  // plaintext length goes below zero.
  if (records.rows > 0 && records.row_length < kRecordOverhead) {
    ThrowCryptoFailure("Failed to decrypt " + std::to_string(records.rows) + " ciphertexts");
  }
  const uint64_t plain_length =
      records.row_length >= kRecordOverhead ? records.row_length - kRecordOverhead : 0;
  ByteMatrix plaintexts(records.rows, plain_length);
  const uint64_t failures =
      ForEachRowInParallel(records.rows, key, false, [&](EVP_CIPHER_CTX* ctx, uint64_t row) {
        return OpenRecord(ctx, nullptr, records.Row(row), records.row_length,
                          plaintexts.Row(row));
      });
  if (failures != 0) {
    ThrowCryptoFailure("Failed to decrypt " + std::to_string(failures) + " ciphertexts");
  }
  return plaintexts;
}

}  // namespace zorvex::internal
