#include "crypto/gcm_record.h"

#include <openssl/rand.h>

#include <algorithm>

#include "crypto/aes_gcm.h"

namespace zorvex::internal {
namespace {

// The library's update takes an int length; longer inputs go in pieces, which
// gives the same stream.
constexpr size_t kMaxUpdate = size_t{1} << 30;

bool UpdateAll(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t size, uint8_t* out, bool encrypt) {
  while (size > 0) {
    const int piece = static_cast<int>(std::min(size, kMaxUpdate));
    int written = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &written, in, piece)
                           : EVP_DecryptUpdate(ctx, out, &written, in, piece);
    if (ok != 1 || written != piece) return false;
    in += piece;
    out += piece;
    size -= piece;
  }
  return true;
}

}  // namespace

const EVP_CIPHER* Aes256Gcm() {
  // Kept for the life of the process: contexts anywhere may still refer to it.
  static const EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

GcmStatus SealRecord(EVP_CIPHER_CTX* ctx, const uint8_t* key, const uint8_t* plaintext, size_t size,
                     uint8_t* record) {
  // A caller that did not check its context allocation gets an error, not a crash.
  if (ctx == nullptr) return GcmStatus::kInitFailed;
  uint8_t* iv = record;
  // A repeated IV under one key would expose the key stream and the
  // authentication key, so a failed random source is a failure, not a zero IV.
  if (RAND_bytes(iv, static_cast<int>(kGcmIvSize)) != 1) return GcmStatus::kRandomFailed;
  if (EVP_EncryptInit_ex(ctx, key != nullptr ? Aes256Gcm() : nullptr, nullptr, key, iv) != 1) {
    return GcmStatus::kInitFailed;
  }
  uint8_t* ciphertext = record + kGcmIvSize;
  if (!UpdateAll(ctx, plaintext, size, ciphertext, true)) return GcmStatus::kUpdateFailed;
  int final_length = 0;
  if (EVP_EncryptFinal_ex(ctx, ciphertext + size, &final_length) != 1) {
    return GcmStatus::kFinalFailed;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          ciphertext + size) != 1) {
    return GcmStatus::kGetTagFailed;
  }
  return GcmStatus::kOk;
}

GcmStatus OpenRecord(EVP_CIPHER_CTX* ctx, const uint8_t* key, const uint8_t* record, size_t size,
                     uint8_t* plaintext) {
  const size_t length = size - kRecordOverhead;
  const uint8_t* ciphertext = record + kGcmIvSize;
  // The library copies the tag; it only wants a mutable pointer.
  uint8_t* tag = const_cast<uint8_t*>(ciphertext + length);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag) != 1) {
    return GcmStatus::kSetTagFailed;
  }
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, record) != 1) return GcmStatus::kInitFailed;
  if (!UpdateAll(ctx, ciphertext, length, plaintext, false)) return GcmStatus::kUpdateFailed;
  // GCM writes nothing here; the scratch keeps a null plaintext out of the call.
  uint8_t scratch[kGcmTagSize];
  int final_length = 0;
  if (EVP_DecryptFinal_ex(ctx, scratch, &final_length) <= 0) return GcmStatus::kFinalFailed;
  return GcmStatus::kOk;
}

}  // namespace zorvex::internal
