/*
 * Seals and opens one byte string by wrapping it as a one-row ByteMatrix and running the AES-GCM
 * batch routines on that row.
 */
#include "core/sealed_record.h"

#include "base/byte_matrix.h"

namespace zorvex::internal {

std::vector<uint8_t> SealBytes(const std::vector<uint8_t>& plaintext, const Key32& key) {
  return AesGcmEncryptBatch(ByteMatrix::FromBytes(plaintext), key).data;
}

std::vector<uint8_t> OpenSealedBytes(const std::vector<uint8_t>& record, const Key32& key) {
  return AesGcmDecryptBatch(ByteMatrix::FromBytes(record), key).data;
}

}  // namespace zorvex::internal
