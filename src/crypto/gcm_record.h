// Sealing and opening one EncryptedRecord (IV 12 || ciphertext || tag 16, no
// associated data) with a cipher context owned by the caller. The single-record
// and batch calls share these and differ only in how they report a failed step.
// Not thread-safe per context; distinct contexts may be used concurrently.
#ifndef ZORVEX_CRYPTO_GCM_RECORD_H_
#define ZORVEX_CRYPTO_GCM_RECORD_H_

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

namespace zorvex::internal {

// The step of a seal or open that failed, or kOk.
enum class GcmStatus {
  kOk,
  kRandomFailed,
  kInitFailed,
  kSetTagFailed,
  kUpdateFailed,
  kFinalFailed,
  kGetTagFailed,
};

// AES-256-GCM, fetched from the library once per process so that per-record
// initialisation does not look the algorithm up again. Null if unavailable.
const EVP_CIPHER* Aes256Gcm();

// Writes the record of plaintext[0, size) to record[0, size + 28) under a fresh
// random IV. With a non-null 32-byte key the context is initialised for
// AES-256-GCM encryption with it; with a null key it must already be, and keeps
// its key. A null context fails as kInitFailed.
GcmStatus SealRecord(EVP_CIPHER_CTX* ctx, const uint8_t* key, const uint8_t* plaintext, size_t size,
                     uint8_t* record);

// Opens record[0, size), size >= 28, into plaintext[0, size - 28); kOk only if
// the tag matches. The context must already be set up for AES-256-GCM
// decryption; a non-null key replaces its key, a null key keeps it.
GcmStatus OpenRecord(EVP_CIPHER_CTX* ctx, const uint8_t* key, const uint8_t* record, size_t size,
                     uint8_t* plaintext);

}  // namespace zorvex::internal

#endif  // ZORVEX_CRYPTO_GCM_RECORD_H_
