// AES-256-GCM records and batches.
//
// An EncryptedRecord is IV (12 bytes, fresh random per record) || ciphertext
// (same length as the plaintext) || GCM tag (16 bytes): always plaintext + 28
// bytes. No associated data; the whole ciphertext is authenticated by the tag.
// Keys are 32 bytes. IVs come from the library's random source; if it fails,
// nothing is encrypted. Single-record calls report failure three ways at once:
// the caller's error string, an ERROR log line and std::runtime_error. Batch
// calls try every row, then throw once with the failed-row count. All
// functions are reentrant; batch calls use the process-wide OpenMP threads,
// one cipher context per thread.
#ifndef ZORVEX_CRYPTO_AES_GCM_H_
#define ZORVEX_CRYPTO_AES_GCM_H_

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_matrix.h"

namespace zorvex::internal {

using Key32 = std::array<uint8_t, 32>;

inline constexpr size_t kGcmIvSize = 12;
inline constexpr size_t kGcmTagSize = 16;
inline constexpr size_t kRecordOverhead = kGcmIvSize + kGcmTagSize;

// Owns one cipher context; for the per-item and per-thread contexts callers keep.
struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;
// A fresh context, or null when the library cannot allocate one.
inline CipherContext NewCipherContext() { return CipherContext(EVP_CIPHER_CTX_new()); }

// Encrypts plaintext[0, size) with `ctx`, which the caller creates and frees
// (one per item or per thread).
std::vector<uint8_t> AesGcmEncrypt(const uint8_t* plaintext, size_t size, const Key32& key,
                                   EVP_CIPHER_CTX* ctx, std::string& error);
std::vector<uint8_t> AesGcmEncrypt(const std::vector<uint8_t>& plaintext, const Key32& key,
                                   EVP_CIPHER_CTX* ctx, std::string& error);

// Opens record[0, size); a record shorter than 28 bytes or a failed tag check throws.
std::vector<uint8_t> AesGcmDecrypt(const uint8_t* record, size_t size, const Key32& key,
                                   std::string& error);
std::vector<uint8_t> AesGcmDecrypt(const std::vector<uint8_t>& record, const Key32& key,
                                   std::string& error);

// Row i of the result is the record of row i of `plaintexts` (row length + 28).
ByteMatrix AesGcmEncryptBatch(const ByteMatrix& plaintexts, const Key32& key);
// Row i of the result is the plaintext of record row i (row length - 28).
ByteMatrix AesGcmDecryptBatch(const ByteMatrix& records, const Key32& key);

}  // namespace zorvex::internal

#endif  // ZORVEX_CRYPTO_AES_GCM_H_
