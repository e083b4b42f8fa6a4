// Parallel encryption of independent byte strings (item records, contents,
// metadata blobs): each value becomes its own AES-256-GCM record under one
// 32-byte key. The loops use the process-wide OpenMP threads, one cipher
// context and one error string per item; no exception leaves the loop. After
// it, every failed item is logged at ERROR as "Error for item <i>: <message>",
// then std::runtime_error "Encryption failed for one or more items" is thrown
// (for decryption too).
#ifndef ZORVEX_CORE_ITEM_CRYPTO_H_
#define ZORVEX_CORE_ITEM_CRYPTO_H_

#include <cstdint>
#include <vector>

#include "base/logger.h"
#include "crypto/aes_gcm.h"

namespace zorvex::internal {

// Record i seals values[i]; an empty value gives a 28-byte record.
std::vector<std::vector<uint8_t>> EncryptItems(const std::vector<std::vector<uint8_t>>& values,
                                               const Key32& key, zorvex::Logger& logger);
// Plaintext i opens values[i]; an empty value (an absent record) stays empty.
std::vector<std::vector<uint8_t>> DecryptItems(const std::vector<std::vector<uint8_t>>& values,
                                               const Key32& key, zorvex::Logger& logger);

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_ITEM_CRYPTO_H_
