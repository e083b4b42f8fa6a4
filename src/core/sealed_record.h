// Sealed bytes: one byte string encrypted under a 32-byte key as a one-row
// AES-256-GCM batch (IV || ciphertext || tag, plaintext + 28 bytes). The index
// core keeps its configuration items and the counter map this way.
#ifndef ZORVEX_CORE_SEALED_RECORD_H_
#define ZORVEX_CORE_SEALED_RECORD_H_

#include <cstdint>
#include <vector>

#include "crypto/aes_gcm.h"

namespace zorvex::internal {

// Empty input cannot be a one-row batch: both throw std::invalid_argument
// "Data size must be a multiple of the number of columns". A record that is too
// short, altered or sealed under another key throws std::runtime_error "Failed
// to decrypt 1 ciphertexts".
std::vector<uint8_t> SealBytes(const std::vector<uint8_t>& plaintext, const Key32& key);
std::vector<uint8_t> OpenSealedBytes(const std::vector<uint8_t>& record, const Key32& key);

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_SEALED_RECORD_H_
