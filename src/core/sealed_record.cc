#include "core/sealed_record.h"

#include <stdexcept>

#include "client/logger.h"
#include "crypto/byte_matrix.h"

namespace zorvex_encrypted_index::internal {

std::vector<uint8_t> SealRecord(const std::vector<uint8_t>& plaintext, const Key32& key) {
  return AesGcmEncryptBatch(ByteMatrix::FromBytes(plaintext), key).data;
}

std::vector<uint8_t> OpenRecord(const std::vector<uint8_t>& record, const Key32& key) {
  ByteMatrix sealed = ByteMatrix::FromBytes(record);
  // A truncated record has no room for IV and tag; refuse it here rather than
  // let the batch compute a negative plaintext length.
  if (sealed.row_length < kRecordOverhead) {
    const char* message = "Failed to decrypt 1 ciphertexts";
    zorvex::Logger::CurrentLogger().Error(message);
    throw std::runtime_error(message);
  }
  return AesGcmDecryptBatch(sealed, key).data;
}

}  // namespace zorvex_encrypted_index::internal
