/*
 * Single-record AES-256-GCM sealing and opening over the shared record routines. Each step's
 * GcmStatus maps to a fixed message, and any status other than kOk goes through
 * ThrowCryptoFailure, which fills the caller's error string, logs the message and throws.
 * Encryption uses the caller's context; decryption makes and frees its own context on each call.
 */
#include "crypto/aes_gcm.h"

#include "crypto/crypto_failure.h"
#include "crypto/gcm_record.h"

namespace zorvex::internal {
namespace {

// Every status not named here, kGetTagFailed among them, falls to the tag-retrieval text.
const char* EncryptMessage(GcmStatus status) {
  switch (status) {
    case GcmStatus::kRandomFailed:
      return "Failed to generate random IV";
    case GcmStatus::kInitFailed:
      return "Encryption initialization failed";
    case GcmStatus::kUpdateFailed:
      return "Encryption failed";
    case GcmStatus::kFinalFailed:
      return "Final encryption step failed";
    default:
      return "Failed to retrieve encryption tag";
  }
}

const char* DecryptMessage(GcmStatus status) {
  switch (status) {
    case GcmStatus::kSetTagFailed:
      return "Setting GCM tag failed";
    case GcmStatus::kInitFailed:
      return "Key/IV initialization failed";
    case GcmStatus::kUpdateFailed:
      return "Decryption update failed";
    default:
      return "Decryption final step failed";
  }
}

}  // namespace

// The record is sized here, plaintext plus 28 bytes. Passing the key makes SealRecord
// re-initialise ctx on every call, so one context can seal item after item.
std::vector<uint8_t> AesGcmEncrypt(const uint8_t* plaintext, size_t size, const Key32& key,
                                   EVP_CIPHER_CTX* ctx, std::string& error) {
  std::vector<uint8_t> record(size + kRecordOverhead, 0);
  const GcmStatus status = SealRecord(ctx, key.data(), plaintext, size, record.data());
  if (status != GcmStatus::kOk) ThrowCryptoFailure(EncryptMessage(status), error);
  return record;
}

std::vector<uint8_t> AesGcmEncrypt(const std::vector<uint8_t>& plaintext, const Key32& key,
                                   EVP_CIPHER_CTX* ctx, std::string& error) {
  return AesGcmEncrypt(plaintext.data(), plaintext.size(), key, ctx, error);
}

std::vector<uint8_t> AesGcmDecrypt(const uint8_t* record, size_t size, const Key32& key,
                                   std::string& error) {
  // Checked before any allocation, since size - kRecordOverhead would wrap for a size under 28.
  if (size < kRecordOverhead) ThrowCryptoFailure("Failed to decrypt", error);
  CipherContext ctx = NewCipherContext();
  if (!ctx) ThrowCryptoFailure("Failed to create EVP_CIPHER_CTX", error);
  std::vector<uint8_t> plaintext(size - kRecordOverhead);
  // This sets only the cipher; OpenRecord then loads the tag, the key and the IV, which is the
  // record's first 12 bytes.
  if (EVP_DecryptInit_ex(ctx.get(), Aes256Gcm(), nullptr, nullptr, nullptr) != 1) {
    ThrowCryptoFailure("Decryption initialization failed", error);
  }
  const GcmStatus status = OpenRecord(ctx.get(), key.data(), record, size, plaintext.data());
  if (status != GcmStatus::kOk) ThrowCryptoFailure(DecryptMessage(status), error);
  return plaintext;
}

std::vector<uint8_t> AesGcmDecrypt(const std::vector<uint8_t>& record, const Key32& key,
                                   std::string& error) {
  return AesGcmDecrypt(record.data(), record.size(), key, error);
}

}  // namespace zorvex::internal
