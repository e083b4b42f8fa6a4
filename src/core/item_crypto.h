// Item-level encryption: many independent byte strings sealed or opened with
// AES-256-GCM on the OpenMP threads, one EncryptedRecord (value + 28 bytes)
// per value, in order. Used for item records, contents and centroid metadata.
// Exceptions never leave the parallel loops: every item has its own error
// string, and failures are reported after the loop.
#ifndef ZORVEX_CORE_ITEM_CRYPTO_H_
#define ZORVEX_CORE_ITEM_CRYPTO_H_

#include <string>
#include <vector>

#include "client/logger.h"
#include "core/item_records.h"
#include "crypto/aes_gcm.h"

namespace zorvex_encrypted_index::internal {

// Record i seals values[i] under `key`. On any failure logs ERROR and writes to
// standard error "Error for item <i>: <message>" per failed item, then logs and
// throws std::runtime_error "Encryption failed for one or more items".
std::vector<Bytes> EncryptItems(const std::vector<Bytes>& values, const Key32& key,
                                zorvex::Logger& logger);

// Plaintext i opens values[i]; an empty value (an absent record) gives an empty
// plaintext. Failures are reported exactly as by EncryptItems.
std::vector<Bytes> DecryptItems(const std::vector<Bytes>& values, const Key32& key,
                                zorvex::Logger& logger);

// The loop of DecryptItems without the reporting: plaintexts[i] and errors[i]
// (empty when item i succeeded) for every value. Returns whether any failed.
bool DecryptEach(const std::vector<Bytes>& values, const Key32& key, std::vector<Bytes>& plaintexts,
                 std::vector<std::string>& errors);

}  // namespace zorvex_encrypted_index::internal

#endif  // ZORVEX_CORE_ITEM_CRYPTO_H_
